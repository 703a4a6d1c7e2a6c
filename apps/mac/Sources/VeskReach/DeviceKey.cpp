/*
 * Creates, stores and uses the P-256 key whose signature answers a session's challenge.
 * loadOrCreate looks for a stored key before it makes one, and each key it makes is saved before
 * it is handed out. A software key travels through the store as a bare 32-byte scalar, and its
 * public point is derived again at each load. Signing and the public key go through the backing
 * variant, so callers of DeviceKey need not know whether hardware or OpenSSL holds the key. Copies
 * of the scalar held here in plain buffers are wiped after use.
 */
#include "VeskReach/DeviceKey.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <stdexcept>

#include "Platform/Encoding.hpp"
#include "Platform/Keychain.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

// ---------------------------------------------------------------------------------------------
// Secret stores

std::optional<std::string> KeychainStore::get(const std::string& key) const {
  return platform::keychain::get(service_, key);
}

void KeychainStore::set(std::string_view bytes, const std::string& key) {
  platform::keychain::set(service_, key, bytes);
}

void KeychainStore::remove(const std::string& key) { platform::keychain::remove(service_, key); }

std::optional<std::string> MemoryStore::get(const std::string& key) const {
  std::lock_guard guard(lock_);
  auto found = items_.find(key);
  // The value is returned as a copy, so it stays valid after the lock is released and the entry is
  // replaced or removed.
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void MemoryStore::set(std::string_view bytes, const std::string& key) {
  std::lock_guard guard(lock_);
  items_.insert_or_assign(key, std::string(bytes));
}

void MemoryStore::remove(const std::string& key) {
  std::lock_guard guard(lock_);
  // Erasing an absent key does nothing, so forget can remove both names without asking which one
  // exists.
  items_.erase(key);
}

// ---------------------------------------------------------------------------------------------
// Software key over OpenSSL

namespace {

constexpr size_t scalarBytes = 32;
// An uncompressed point is one format byte followed by X and Y: 1 + 32 + 32 = 65.
constexpr size_t pointBytes = 65;

// Ties each OpenSSL type to its own free function, so that every early return or throw below
// releases what was built so far. For BIGNUM that is BN_clear_free, which also wipes the value.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BNContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("P-256: ") + what); }

Group p256() {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) fail("curve unavailable");
  return group;
}

// A 32-byte buffer that is wiped when it goes away.
struct ScalarBuffer {
  std::array<unsigned char, scalarBytes> bytes{};
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to go away.
  ~ScalarBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

struct DeviceKey::SoftwareKey::Impl {
  PKey key;
};

DeviceKey::SoftwareKey::SoftwareKey(std::unique_ptr<Impl> impl, std::string publicKey)
    : impl_(std::move(impl)), publicKey_(std::move(publicKey)) {}

// Defined here, where Impl is complete, because the unique_ptr member needs the full type to
// delete it.
DeviceKey::SoftwareKey::~SoftwareKey() = default;

// Null means that the bytes are no key of this curve, which lets loadOrCreate go on to its next
// choice. An exception means that OpenSSL itself failed, and loadOrCreate does not catch it.
std::shared_ptr<const DeviceKey::SoftwareKey> DeviceKey::SoftwareKey::fromRaw(std::string_view scalar) {
  if (scalar.size() != scalarBytes) return nullptr;
  Group group = p256();
  BNContext ctx(BN_CTX_new());
  BigNum d(BN_secure_new());
  if (!ctx || !d) fail("out of memory");
  // The bytes are read as a big-endian number: 31 zero bytes followed by 5 give the scalar 5, and
  // 32 zero bytes give 0, which is refused next.
  if (!BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), scalarBytes, d.get())) fail("bad scalar");
  // The scalar must lie in [1, n - 1]; anything else is not a private key of this curve.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return nullptr;

  // The public point Q = d * G, computed here rather than trusted from anywhere else.
  Point q(EC_POINT_new(group.get()));
  std::array<unsigned char, pointBytes> point{};
  if (!q || !EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                         ctx.get()) != pointBytes) {
    fail("cannot derive the public key");
  }

  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    fail("cannot build the key");
  }
  // Until this call the builder only points at the scalar and the point bytes, so both must stay
  // alive and unchanged up to here.
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PKeyContext pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    fail("cannot build the key");
  }
  auto impl = std::make_unique<Impl>();
  impl->key.reset(raw);
  return std::shared_ptr<const SoftwareKey>(
      new SoftwareKey(std::move(impl), std::string(reinterpret_cast<const char*>(point.data()), point.size())));
}

std::shared_ptr<const DeviceKey::SoftwareKey> DeviceKey::SoftwareKey::generate() {
  Group group = p256();
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  BNContext ctx(BN_CTX_new());
  BigNum d(BN_secure_new()), p(BN_new()), x(BN_new()), y(BN_new()), negY(BN_new());
  if (!ctx || !d || !p || !x || !y || !negY) fail("out of memory");
  do {
    // The draw is uniform over [0, n - 1]; zero is the one value in it that is not a key, hence
    // the loop.
    if (!BN_priv_rand_range(d.get(), n)) fail("no randomness");
  } while (BN_is_zero(d.get()));

  // Compact form: when Y > p - Y, the key -d has the point (X, p - Y) and is used instead.
  Point q(EC_POINT_new(group.get()));
  if (!q || !EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) ||
      !EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), ctx.get()) ||
      !EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get()) ||
      !BN_sub(negY.get(), p.get(), y.get())) {
    fail("cannot derive the public key");
  }
  // With toy numbers p = 23 and Y = 20, p - Y is 3, so d is replaced by n - d, which again lies in
  // [1, n - 1]. From here q may no longer match d; fromRaw derives the point afresh.
  if (BN_cmp(y.get(), negY.get()) > 0 && !BN_sub(d.get(), n, d.get())) fail("cannot negate the key");

  ScalarBuffer raw;
  // Padding with leading zeros matters: a scalar below 2^248 would otherwise come out shorter than
  // 32 bytes, and fromRaw refuses every other length.
  if (BN_bn2binpad(d.get(), raw.bytes.data(), scalarBytes) != scalarBytes) fail("bad scalar");
  auto key = fromRaw(std::string_view(reinterpret_cast<const char*>(raw.bytes.data()), scalarBytes));
  if (!key) fail("generated an invalid key");
  return key;
}

// The returned string is a plain copy of the private scalar and does not wipe itself; the caller
// has to, as loadOrCreate does.
std::string DeviceKey::SoftwareKey::rawRepresentation() const {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw)) fail("cannot read the key");
  // OpenSSL allocated this number for the caller, so it is owned from here on and wiped when
  // freed.
  BigNum d(raw);
  ScalarBuffer out;
  if (BN_bn2binpad(d.get(), out.bytes.data(), scalarBytes) != scalarBytes) fail("bad scalar");
  return std::string(reinterpret_cast<const char*>(out.bytes.data()), scalarBytes);
}

std::string DeviceKey::SoftwareKey::sign(std::string_view message) const {
  DigestContext md(EVP_MD_CTX_new());
  size_t length = 0;
  // The first EVP_DigestSign call has no output buffer and only reports the largest size a
  // signature can take.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) <= 0) {
    fail("cannot sign");
  }
  std::string der(length, '\0');
  // This call sets length to the size really written, which can be below the bound, say 70 of 72
  // bytes. The parsing below therefore goes by length, not by der.size().
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) <= 0) {
    fail("cannot sign");
  }
  // OpenSSL gives DER; the wire form is the two 32-byte big-endian integers r and s.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Signature sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!sig) fail("bad signature encoding");
  std::string out(2 * scalarBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // DER integers vary in length, with short ones trimmed and a zero byte added when the top bit is
  // set. Padding each to 32 bytes keeps s at offset 32 and the result at 64 bytes.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes, scalarBytes) != scalarBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes + scalarBytes, scalarBytes) != scalarBytes) {
    fail("bad signature encoding");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Device key

DeviceKey::DeviceKey(Backing backing) : backing_(std::move(backing)) {}

std::shared_ptr<DeviceKey> DeviceKey::loadOrCreate(SecretStore& store, bool preferSecureEnclave,
                                                   const platform::EnclaveBackend& enclave) {
  // Stored keys come first, the hardware one before the software one. A stored form that cannot
  // be used is skipped and left in place; a new key stored below replaces it.
  if (auto blob = store.get(enclaveKeyName)) {
    std::shared_ptr<const platform::EnclaveKey> key;
    try {
      key = enclave.restore(*blob);
    } catch (const std::runtime_error&) {
      // Refused like an unknown blob.
    }
    // A null key falls through to the stored software key. preferSecureEnclave plays no part here:
    // it governs only the making of a new key, so a usable stored hardware key wins even when it
    // is false.
    if (key) return std::make_shared<DeviceKey>(Enclave{std::move(key)});
  }
  if (auto blob = store.get(softwareKeyName)) {
    auto key = SoftwareKey::fromRaw(*blob);
    // Wiped before the check, so that a refused blob is cleared as well.
    OPENSSL_cleanse(blob->data(), blob->size());
    if (key) return std::make_shared<DeviceKey>(Software{std::move(key)});
  }
  if (preferSecureEnclave && enclave.isAvailable()) {
    try {
      std::shared_ptr<const platform::EnclaveKey> key = enclave.create();
      // Saved before it is returned. If saving throws, the new hardware key is dropped and a
      // software key takes its place.
      store.set(key->dataRepresentation(), enclaveKeyName);
      return std::make_shared<DeviceKey>(Enclave{std::move(key)});
    } catch (const std::runtime_error&) {
      // A hardware key that cannot be made or kept (KeychainError among them) gives way to a
      // software key.
    }
  }
  auto key = SoftwareKey::generate();
  std::string raw = key->rawRepresentation();
  try {
    // There is nothing left to fall back on, so a failure reaches the caller; a key that was not
    // saved would be a different one at the next start.
    store.set(raw, softwareKeyName);
  } catch (...) {
    OPENSSL_cleanse(raw.data(), raw.size());
    throw;
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return std::make_shared<DeviceKey>(Software{std::move(key)});
}

// Both names must go, or the next loadOrCreate would bring back the key that was left. A DeviceKey
// already loaded keeps working.
void DeviceKey::forget(SecretStore& store) {
  store.remove(enclaveKeyName);
  store.remove(softwareKeyName);
}

std::string DeviceKey::publicKeyBase64() const {
  // The generic lambda compiles only while both backings offer a key with the same publicKeyX963
  // and sign calls; a new backing needs them too.
  return std::visit([](const auto& b) { return encoding::base64Encode(b.key->publicKeyX963()); }, backing_);
}

std::string DeviceKey::sign(std::string_view bytes) const {
  return std::visit([bytes](const auto& b) { return b.key->sign(bytes); }, backing_);
}

std::string Signer::signHello(std::string_view nonce) const {
  // The signed bytes are helloSigns followed directly by the nonce text as received, with no
  // separator and no decoding. The verifier has to build the same bytes, so neither the order nor
  // the prefix can change on one side alone.
  std::string input(helloSigns);
  input.append(nonce);
  return encoding::base64Encode(sign(input));
}

}  // namespace vesk
