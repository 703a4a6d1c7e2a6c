#include <gtest/gtest.h>

#include "VeskDrive/Browser/Uploads.hpp"

namespace vesk {
namespace {

TEST(UploadsAllowed, MediaAddressesOfTheServiceDomain) {
  EXPECT_EQ(ServiceMedia::webDomain, "vesk.app");
  for (const char* good : {"https://vesk.app/w/media/abc/photo.png", "https://media.vesk.app/w/media/x",
                           "HTTPS://MEDIA.VESK.APP/w/media/x.pdf", "https://a.b.vesk.app:8443/w/media/x?sig=1#f",
                           "https://vesk.app/w/media/caf%C3%A9.png", "https://vesk.app/w/media/a%20b.png",
                           "https://vesk.app/w/%6Dedia/x", "https://MEDIA%2Evesk.app/w/media/x",
                           "https://xn--mnchen-3ya.vesk.app/w/media/x"}) {
    EXPECT_TRUE(ServiceMedia::allowed(good)) << good;
  }
}

TEST(UploadsAllowed, RefusesEverythingElse) {
  for (const char* bad : {
           "http://vesk.app/w/media/x",            // plain http
           "ftp://vesk.app/w/media/x",             //
           "//vesk.app/w/media/x",                 // no scheme
           "vesk.app/w/media/x",                   //
           "https:///w/media/x",                   // no host
           "https://evil.com/w/media/x",           // foreign host
           "https://evilvesk.app/w/media/x",       // ends with the domain without a dot before it
           "https://vesk.app.evil.com/w/media/x",  // look-alike host
           "https://vesk.app@evil.com/w/media/x",  // the domain as user name
           // A backslash ends the authority: the host is the one before it, as the page reads it.
           "https://evil.example\\@media.vesk.app/w/media/photo.png",
           "https://vesk.app:443\\@evil.example/w/media/x",
           "https://vesk.app/w/media/a/../b",      // climbing, even where it stays inside
           "https://vesk.app/w/media/a/.\t%2E/b",  //
           "https://vesk.app.:443/w/media/x",      // a host with a trailing dot is another name
           "https://media.vesk.app%00/w/media/x",  // what the standard cannot read
           "https://xn--a.\xCE\xB2.vesk.app/w/media/x",  // a bad "xn--" label beside a Unicode one
           // A domain the standard reads but that names no server: no DNS name.
           "https://+.vesk.app/w/media/x", "https://a!b.vesk.app/w/media/x", "https://%7B%7D.vesk.app/w/media/x",
           "https://a_b.vesk.app/w/media/x", "https://a*b,c.vesk.app/w/media/x",
           "https://vesk.app/w/mediax",            // outside /w/media/
           "https://vesk.app/w/media",             //
           "https://vesk.app/W/media/x",           //
           "https://vesk.app/x/w/media/x",         //
           "https://vesk.app/w/media/../x",        // climbing out, written
           "https://vesk.app/w/media/%2e%2e/x",    // climbing out, encoded
           "https://vesk.app/w/media/%2E%2E/x",    //
           "https://vesk.app/w/media/.%2e/x",      //
           "https://vesk.app/w/media/a..b",        // ".." anywhere in the path
           "https://vesk.app/w/media/a%2fb",       // an encoded slash
           "https://vesk.app/w/media/a%2F..%2Fb",  //
           "https://vesk.app/w/media%2fx",         //
           "https://vesk.app/w/media/a%5cb",       // an encoded backslash
           "https://vesk.app/w/media/a%zzb",       // a broken escape
           "https://vesk.app/w/media/a%00b",       // a NUL byte
           "",                                     //
           "not a url",                            //
       }) {
    EXPECT_FALSE(ServiceMedia::allowed(bad)) << bad;
  }
}

TEST(UploadsAllowed, AnyDomainCanBeGiven) {
  EXPECT_TRUE(ServiceMedia::allowed("https://media.example.test/w/media/x", "example.test"));
  EXPECT_TRUE(ServiceMedia::allowed("https://media.example.test/w/media/x", "EXAMPLE.test"));
  EXPECT_FALSE(ServiceMedia::allowed("https://vesk.app/w/media/x", "example.test"));
}

}  // namespace
}  // namespace vesk
