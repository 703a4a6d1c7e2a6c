// A throw-away certificate authority and a server certificate it signed, for TLS tests.
#pragma once

#include <string>

namespace vesk::testing {

struct TestCertificates {
  std::string caPem;          // the authority's certificate
  std::string serverCertPem;  // for "localhost" and 127.0.0.1, signed by the authority
  std::string serverKeyPem;

  static TestCertificates make();
};

}  // namespace vesk::testing
