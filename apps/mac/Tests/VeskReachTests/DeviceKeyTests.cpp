// The device key: known vectors, signatures checked by OpenSSL on its own, imported scalars, and
// every way loadOrCreate can go with a fake hardware key store.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <set>
#include <stdexcept>
#include <string>

#include "VeskReach/DeviceKey.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

// Each pair of hex digits becomes one byte, so "C9AF" gives the two bytes 0xC9 0xAF and 64 digits
// give 32 bytes. An odd last digit is dropped by the loop bound, and a pair that does not start
// with a hex digit makes std::stoi throw.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Base64 by OpenSSL, independent of the code under test.
std::string openSSLBase64(const std::string& bytes) {
  // EVP_EncodeBlock writes a terminating NUL that its return value leaves out, hence the extra
  // byte here and the resize below. A 65-byte point takes 4 * 22 + 1 = 89 bytes and is cut back to
  // 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns an empty string for text that OpenSSL cannot decode.
std::string openSSLBase64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes, so the padding has to be taken off by hand. The
  // 88 characters of a 65-byte point end in one "=" and decode to 66 - 1 = 65; those of a 64-byte
  // signature end in "==" and give 66 - 2 = 64.
  out.resize(static_cast<size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// Checks a raw r || s signature over `message` with OpenSSL's own verifier.
bool verifies(const std::string& publicKeyBase64, std::string_view message, const std::string& raw) {
  if (raw.size() != 64) return false;
  const std::string point = openSSLBase64Decode(publicKeyBase64);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps only a pointer to these bytes until OSSL_PARAM_BLD_to_param copies them, so
  // point has to outlive that call.
  OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  // If the bytes are not a point on the curve, key stays null and the check below yields false.
  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);

  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they must
  // not be freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects the DER form of a signature, not r || s. With der null on entry,
  // i2d_ECDSA_SIG allocates the buffer, which is why OPENSSL_free follows.
  int derLength = i2d_ECDSA_SIG(sig, &der);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The verifier hashes the message with SHA-256 itself, so callers pass the plain message.
  // Comparing with 1 matters because a bad signature gives 0 while other failures can give
  // negative values, which would count as true.
  bool ok = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLength),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return ok;
}

// P-256 private key of RFC 6979, appendix A.2.5, with its public point.
const std::string knownScalar = fromHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
// Uncompressed form: the byte 04, then X and Y with 32 bytes each, 65 bytes in all.
const std::string knownPoint = fromHex(
    "04"
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
// The curve's generator G = 1 * G, and the group order n.
const std::string generatorPoint = fromHex(
    "04"
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
const std::string order = fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

// Puts the scalar in a fresh store and loads it, which gives the tests a reference key to compare
// public keys with. Pass only valid scalars: loadOrCreate replaces a refused one with a new random
// key instead of failing.
std::shared_ptr<DeviceKey> softwareKey(const std::string& scalar) {
  MemoryStore store;
  store.set(scalar, DeviceKey::softwareKeyName);
  return DeviceKey::loadOrCreate(store, false);
}

TEST(DeviceKey, KnownScalarGivesItsPublicKey) {
  auto key = softwareKey(knownScalar);
  EXPECT_FALSE(key->isSecureEnclave());
  EXPECT_EQ(key->publicKeyBase64(), openSSLBase64(knownPoint));
  // 65 bytes make 22 groups of four characters. The leading byte 04 is 00000100 in binary, so its
  // first six bits are 1, which Base64 writes as "B".
  EXPECT_EQ(key->publicKeyBase64().size(), 88u);
  EXPECT_EQ(key->publicKeyBase64().front(), 'B');
}

TEST(DeviceKey, SignaturesVerifyWithOpenSSL) {
  auto key = softwareKey(knownScalar);
  // The length of the last message is given explicitly, since a view built from the literal alone
  // would end at the NUL byte.
  for (std::string_view message : {std::string_view("sample"), std::string_view(""), std::string_view("\0\xff", 2)}) {
    const std::string signature = key->sign(message);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verifies(key->publicKeyBase64(), message, signature)) << message;
    // A changed message has to fail, which shows that the helper does not simply accept
    // everything.
    EXPECT_FALSE(verifies(key->publicKeyBase64(), std::string(message) + "x", signature));
  }
  // The hello signature covers the signing-context prefix followed by the nonce.
  const std::string hello = openSSLBase64Decode(key->signHello("n0nce/é"));
  EXPECT_TRUE(verifies(key->publicKeyBase64(), std::string(helloSigns) + "n0nce/é", hello));
  // The nonce alone must not verify, otherwise the prefix would not be part of what was signed.
  EXPECT_FALSE(verifies(key->publicKeyBase64(), "n0nce/é", hello));
}

// A scalar is accepted only if it is exactly 32 bytes long and lies between 1 and n - 1. The cases
// sit on both sides of each limit.
TEST(DeviceKey, ImportedScalarMustLieInsideTheGroup) {
  std::string n = order, nMinusOne = order, nPlusOne = order;
  // The last byte of n is 0x51, so 0x50 and 0x52 give n - 1 and n + 1 without a borrow or a carry.
  nMinusOne.back() = static_cast<char>(nMinusOne.back() - 1);
  nPlusOne.back() = static_cast<char>(nPlusOne.back() + 1);
  std::string one(31, '\0');
  one.push_back('\x01');
  // -G: same X as G, Y replaced by p - Y.
  const std::string minusGenerator = fromHex(
      "04"
      "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
      "B01CBD1C01E58065711814B583F061E9D431CCA994CEA1313449BF97C840AE0A");

  struct Case {
    const char* name;
    std::string scalar;
    std::optional<std::string> point;  // absent: the scalar is refused
  };
  // The 31-byte and 33-byte scalars are in range as numbers, so only their length can get them
  // refused. The point for n - 1 has the larger of the two possible Y values, so the compact form
  // is not demanded of imported scalars.
  const Case cases[] = {
      {"one", one, generatorPoint},
      {"n - 1", nMinusOne, minusGenerator},
      {"zero", std::string(32, '\0'), std::nullopt},
      {"n", n, std::nullopt},
      {"n + 1", nPlusOne, std::nullopt},
      {"all ones", std::string(32, '\xff'), std::nullopt},
      {"31 bytes", knownScalar.substr(1), std::nullopt},
      {"33 bytes", std::string(1, '\0') + knownScalar, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.set(c.scalar, DeviceKey::softwareKeyName);
    auto key = DeviceKey::loadOrCreate(store, false);
    if (c.point) {
      EXPECT_EQ(key->publicKeyBase64(), openSSLBase64(*c.point));
      // Loading an accepted scalar leaves the stored bytes as they were.
      EXPECT_EQ(store.get(DeviceKey::softwareKeyName), c.scalar);
    } else {
      // A refused blob is replaced by a new valid key.
      auto stored = store.get(DeviceKey::softwareKeyName);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->size(), 32u);
      EXPECT_NE(*stored, c.scalar);
      // Were the replacement itself invalid, softwareKey would make yet another random key and the
      // two public keys would differ.
      EXPECT_EQ(softwareKey(*stored)->publicKeyBase64(), key->publicKeyBase64());
    }
    EXPECT_TRUE(verifies(key->publicKeyBase64(), "m", key->sign("m")));
  }
}

TEST(DeviceKey, NewSoftwareKeysAreStoredRandomAndCompact) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    MemoryStore store;
    auto key = DeviceKey::loadOrCreate(store, true);
    EXPECT_FALSE(key->isSecureEnclave());  // Linux has no hardware key store
    // Reloading from the store gives the same key.
    EXPECT_EQ(DeviceKey::loadOrCreate(store, true)->publicKeyBase64(), key->publicKeyBase64());
    seen.insert(key->publicKeyBase64());
    // Compact form: Y <= p - Y.
    const std::string point = openSSLBase64Decode(key->publicKeyBase64());
    // Y starts at offset 33, after the 04 byte and the 32 bytes of X.
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(point.data()) + 33, 32, nullptr);
    BIGNUM* p = BN_bin2bn(reinterpret_cast<const unsigned char*>(
                              fromHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF").data()),
                          32, nullptr);
    BIGNUM* negY = BN_new();
    BN_sub(negY, p, y);
    // A random key meets this by chance about half the time, so without the rule eight keys in a
    // row would pass only about once in 256 runs.
    EXPECT_LE(BN_cmp(y, negY), 0);
    BN_free(y);
    BN_free(p);
    BN_free(negY);
  }
  // Eight different public keys, so no two stores were given the same scalar.
  EXPECT_EQ(seen.size(), 8u);
}

// A hardware key store stand-in: its keys are software keys, its blobs "enclave:" + scalar.
class FakeEnclaveKey final : public platform::EnclaveKey {
 public:
  explicit FakeEnclaveKey(std::string scalar)
      : scalar_(std::move(scalar)), key_(softwareKey(scalar_)) {}
  std::string dataRepresentation() const override { return "enclave:" + scalar_; }
  std::string publicKeyX963() const override { return openSSLBase64Decode(key_->publicKeyBase64()); }
  std::string sign(std::string_view message) const override {
    if (refuseSigning) throw std::runtime_error("enclave refused");
    return key_->sign(message);
  }
  // Public so that a test can switch it on after a DeviceKey already holds this object.
  bool refuseSigning = false;

 private:
  // Has to be declared before key_: members are initialised in this order, and key_ is built from
  // scalar_ because the constructor's argument has been moved from.
  std::string scalar_;
  std::shared_ptr<DeviceKey> key_;
};

class FakeEnclave final : public platform::EnclaveBackend {
 public:
  bool available = true;
  bool createFails = false;
  // Mutable because create() is const. It goes up before create() can throw, so failed attempts
  // count too.
  mutable int creates = 0;

  bool isAvailable() const override { return available; }
  // Covers the three ways a restore can go: an exception, a null pointer for a blob without the
  // prefix, and a key. The prefix "enclave:" is 8 characters long, so substr(8) leaves the scalar.
  std::shared_ptr<platform::EnclaveKey> restore(std::string_view data) const override {
    if (data == "throw") throw std::runtime_error("blob refused");
    if (!data.starts_with("enclave:")) return nullptr;
    return std::make_shared<FakeEnclaveKey>(std::string(data.substr(8)));
  }
  std::shared_ptr<platform::EnclaveKey> create() const override {
    ++creates;
    if (createFails) throw std::runtime_error("no enclave key");
    std::string scalar(31, '\0');
    // The scalar depends only on the number of calls: the first key ends in 0x41, the second in
    // 0x42. That lets a test know the new key in advance.
    scalar.push_back(static_cast<char>(0x40 + creates));
    return std::make_shared<FakeEnclaveKey>(scalar);
  }
};

// A store that refuses to write some keys.
class RefusingStore final : public SecretStore {
 public:
  std::set<std::string> refused;
  // Open to the tests, so that entries can be placed without passing through the refusal in set.
  MemoryStore inner;
  std::optional<std::string> get(const std::string& key) const override { return inner.get(key); }
  void set(std::string_view bytes, const std::string& key) override {
    // Throws before anything is written, so a refused entry keeps its earlier state. Reading and
    // removing are not refused.
    if (refused.count(key)) throw std::runtime_error("refused " + key);
    inner.set(bytes, key);
  }
  void remove(const std::string& key) override { inner.remove(key); }
};

// The cases fix the order of steps: a stored enclave key, a stored software key, a new enclave key
// if one is preferred and available, then a new software key. A step that fails hands over to the
// next, and an error comes out only when the last one fails too.
TEST(DeviceKey, LoadOrCreateTakesTheFirstStepThatWorks) {
  std::string enclaveScalar(31, '\0'), softwareScalar(31, '\0');
  enclaveScalar.push_back('\x07');
  softwareScalar.push_back('\x09');
  const std::string enclaveBlob = "enclave:" + enclaveScalar;
  // The scalar FakeEnclave makes on its first call, 0x40 + 1 in the last byte.
  const std::string firstCreated = std::string(31, '\0') + "\x41";

  enum class Gives { storedEnclave, storedSoftware, newEnclave, newSoftware, error };
  struct Case {
    const char* name;
    std::optional<std::string> enclaveBlob, softwareBlob;
    bool available, prefer, createFails;
    std::set<std::string> refused;
    Gives gives;
  };
  const std::string e = DeviceKey::enclaveKeyName, s = DeviceKey::softwareKeyName;
  // The preference affects only new keys: a stored enclave blob is used without it, and a stored
  // software key wins over creating an enclave key despite it. With the enclave name refused, the
  // key is created but cannot be saved, so a software key takes its place.
  const Case cases[] = {
      {"both stored: the enclave key", enclaveBlob, softwareScalar, true, true, false, {}, Gives::storedEnclave},
      {"enclave blob used when not preferred", enclaveBlob, std::nullopt, true, false, false, {}, Gives::storedEnclave},
      {"only software stored, enclave preferred", std::nullopt, softwareScalar, true, true, false, {}, Gives::storedSoftware},
      {"unusable enclave blob skipped", "garbage", softwareScalar, true, true, false, {}, Gives::storedSoftware},
      {"enclave blob refused with an error", "throw", softwareScalar, true, true, false, {}, Gives::storedSoftware},
      {"nothing stored, enclave preferred", std::nullopt, std::nullopt, true, true, false, {}, Gives::newEnclave},
      {"unusable enclave blob replaced", "garbage", std::nullopt, true, true, false, {}, Gives::newEnclave},
      {"nothing stored, not preferred", std::nullopt, std::nullopt, true, false, false, {}, Gives::newSoftware},
      {"no enclave", std::nullopt, std::nullopt, false, true, false, {}, Gives::newSoftware},
      {"enclave key refused", std::nullopt, std::nullopt, true, true, true, {}, Gives::newSoftware},
      {"enclave blob not storable", std::nullopt, std::nullopt, true, true, false, {e}, Gives::newSoftware},
      {"short software blob replaced", std::nullopt, "short", false, true, false, {}, Gives::newSoftware},
      {"software key not storable", std::nullopt, std::nullopt, false, true, false, {s}, Gives::error},
      {"neither storable", std::nullopt, std::nullopt, true, true, false, {e, s}, Gives::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnclave enclave;
    enclave.available = c.available;
    enclave.createFails = c.createFails;
    RefusingStore store;
    if (c.enclaveBlob) store.inner.set(*c.enclaveBlob, e);
    if (c.softwareBlob) store.inner.set(*c.softwareBlob, s);
    store.refused = c.refused;

    if (c.gives == Gives::error) {
      EXPECT_THROW(DeviceKey::loadOrCreate(store, c.prefer, enclave), std::runtime_error);
      // The failed attempt left nothing behind under the software name.
      EXPECT_EQ(store.get(s), c.softwareBlob);
      continue;
    }
    auto key = DeviceKey::loadOrCreate(store, c.prefer, enclave);
    const bool enclaveKey = c.gives == Gives::storedEnclave || c.gives == Gives::newEnclave;
    EXPECT_EQ(key->isSecureEnclave(), enclaveKey);
    // One attempt is expected when the enclave key is the result, when its creation throws, and
    // when its blob cannot be stored. In the remaining cases create() must not be called at all.
    EXPECT_EQ(enclave.creates, c.gives == Gives::newEnclave || c.createFails || c.refused.count(e) ? 1 : 0);
    switch (c.gives) {
      case Gives::storedEnclave:
        EXPECT_EQ(key->publicKeyBase64(), softwareKey(enclaveScalar)->publicKeyBase64());
        break;
      case Gives::storedSoftware:
        EXPECT_EQ(key->publicKeyBase64(), softwareKey(softwareScalar)->publicKeyBase64());
        break;
      case Gives::newEnclave:
        EXPECT_EQ(store.get(e), "enclave:" + firstCreated);
        EXPECT_EQ(key->publicKeyBase64(), softwareKey(firstCreated)->publicKeyBase64());
        // A new enclave key must not bring a software key into the store with it.
        EXPECT_EQ(store.get(s), c.softwareBlob);
        break;
      case Gives::newSoftware: {
        auto stored = store.get(s);
        ASSERT_TRUE(stored);
        EXPECT_EQ(softwareKey(*stored)->publicKeyBase64(), key->publicKeyBase64());
        // The enclave name stays as it was, so a later load will not find a blob for a key that
        // was given up.
        EXPECT_EQ(store.get(e), c.enclaveBlob);
        break;
      }
      // Not reached, since error cases continue with the next one above; it keeps the switch
      // complete.
      case Gives::error:
        break;
    }
    EXPECT_TRUE(verifies(key->publicKeyBase64(), "challenge", key->sign("challenge")));
  }
}

TEST(DeviceKey, EnclaveRefusingToSignReachesTheCaller) {
  auto enclaveKey = std::make_shared<FakeEnclaveKey>(knownScalar);
  DeviceKey key(DeviceKey::Enclave{enclaveKey});
  EXPECT_EQ(key.publicKeyBase64(), openSSLBase64(knownPoint));
  EXPECT_TRUE(verifies(key.publicKeyBase64(), "m", key.sign("m")));
  // The test and the DeviceKey share this object, so the change takes effect in a key that has
  // already signed.
  enclaveKey->refuseSigning = true;
  EXPECT_THROW(key.sign("m"), std::runtime_error);
  // signHello passes the exception on as well, rather than returning an empty signature or turning
  // to a software key.
  EXPECT_THROW(key.signHello("nonce"), std::runtime_error);
}

TEST(DeviceKey, ForgetRemovesBothStoredForms) {
  MemoryStore store;
  // What follows the prefix is no valid scalar, yet the entry has to go all the same.
  store.set("enclave:x", DeviceKey::enclaveKeyName);
  store.set(knownScalar, DeviceKey::softwareKeyName);
  store.set("t", "device-token");
  DeviceKey::forget(store);
  EXPECT_EQ(store.get(DeviceKey::enclaveKeyName), std::nullopt);
  EXPECT_EQ(store.get(DeviceKey::softwareKeyName), std::nullopt);
  // Only the two key entries are removed; other secrets in the same store stay.
  EXPECT_EQ(store.get("device-token"), "t");
  DeviceKey::forget(store);  // nothing left: no failure
}

}  // namespace
}  // namespace vesk
