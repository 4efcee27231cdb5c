/*
 * Answers the two client messages of a SCRAM-SHA-256 login and works out the keys that check the
 * password proof. One exchange runs ReadClientFirst, ServerFirst and CheckClientFinal in that
 * order, and each step saves text the next one needs. The saved texts are kept exactly as
 * exchanged, because both signatures are computed over them joined together. The keys come from a
 * slow iterated hash, taken from a shared cache when one is given and derived on the spot
 * otherwise. Broken syntax raises an exception, while a wrong proof is an ordinary false.
 */
#include "pop3/vqPop3SaslScram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "platform/vqStringList.h"
#include "util/vqEncoder.h"

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// A digest that is wiped when it goes.
struct TvqSecretDigest {
  Digest bytes{};
  TvqSecretDigest() = default;
  TvqSecretDigest(const TvqSecretDigest&) = delete;
  TvqSecretDigest& operator=(const TvqSecretDigest&) = delete;
  ~TvqSecretDigest() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A multiple of three, so the Base64 form is 24 characters with no "=" padding.
constexpr size_t kNonceBytes = 18;

std::string RandomKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw EvqSaslScramError("no random bytes for a key");
  }
  return key;
}

// The digest always fills the 32 bytes of out, so the size HMAC reports is not looked at.
void HmacSha256(const unsigned char* key, size_t keySize, const std::string& text, Digest& out) {
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key, static_cast<int>(keySize),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &size)) {
    throw EvqSaslScramError("HMAC-SHA-256 failed");
  }
}

std::string Base64(const unsigned char* bytes, size_t size) {
  return TvqEncoder::EncodeString(std::string(reinterpret_cast<const char*>(bytes), size),
                                  cmBase64);
}

// The comma-separated attributes of a message, each "x=value".
std::vector<std::string> SplitAttributes(const std::string& text) {
  // Empty parts are kept, so positions stay fixed: "n,,n=bob,r=abc" gives "n", "", "n=bob" and
  // "r=abc". Even an empty text gives one (empty) part.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(',', start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

bool HasName(const std::string& attribute, char name) {
  return attribute.size() >= 2 && attribute[0] == name && attribute[1] == '=';
}

// A nonce is printable ASCII other than ",".
bool IsNonce(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    // Bytes above 0x7F are refused whether char is signed (they are negative, below 0x21) or
    // unsigned (above 0x7E).
    if (c < 0x21 || c > 0x7E || c == ',') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool UnescapeScramName(const std::string& text, std::string& name) {
  // "a=2Cb" becomes "a,b". A sequence cut short by the end of the text, such as "a=2", matches
  // neither escape and is refused. On false, name may hold the part read so far.
  name.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      name += text[i];
    } else if (text.compare(i, 3, "=2C") == 0) {
      name += ',';
      i += 2;
    } else if (text.compare(i, 3, "=3D") == 0) {
      name += '=';
      i += 2;
    } else {
      return false;
    }
  }
  return !name.empty();
}

TvqScramKeys::~TvqScramKeys() {
  OPENSSL_cleanse(StoredKey.data(), StoredKey.size());
  OPENSSL_cleanse(ServerKey.data(), ServerKey.size());
}

TvqScramKeys TvqScramKeys::Derive(const std::string& password, const std::string& salt,
                                  int iterations) {
  // Held in a wiping type, as is the client key below, so that both are cleared on a throw too. Of
  // the client key only its SHA-256 digest leaves this function.
  TvqSecretDigest salted;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(salted.bytes.size()), salted.bytes.data()) != 1) {
    throw EvqSaslScramError("PBKDF2 failed");
  }
  TvqScramKeys keys;
  TvqSecretDigest clientKey;
  HmacSha256(salted.bytes.data(), salted.bytes.size(), "Client Key", clientKey.bytes);
  SHA256(clientKey.bytes.data(), clientKey.bytes.size(), keys.StoredKey.data());
  HmacSha256(salted.bytes.data(), salted.bytes.size(), "Server Key", keys.ServerKey);
  return keys;
}

TvqScramKeyCache::TvqScramKeyCache(size_t capacity)
    : capacity_(capacity), entryKeyKey_(RandomKey()) {}

TvqScramKeyCache::~TvqScramKeyCache() = default;

// With 4096 iterations, salt "ab" and password "c" give "4096:2:abc", while salt "a" and password
// "bc" give "4096:1:abc".
std::string TvqScramKeyCache::EntryKey(const std::string& password, const std::string& salt,
                                       int iterations) const {
  // Lengths first, so that no two (salt, password) pairs run together into one text.
  const std::string text =
      std::to_string(iterations) + ":" + std::to_string(salt.size()) + ":" + salt + password;
  Digest digest;
  HmacSha256(reinterpret_cast<const unsigned char*>(entryKeyKey_.data()), entryKeyKey_.size(), text,
             digest);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

TvqScramKeys TvqScramKeyCache::Find(const std::string& password, const std::string& salt,
                                    int iterations) {
  const std::string key = EntryKey(password, salt, iterations);
  {
    TvqLock lock(lock_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      // Returned as a copy, so the caller's keys outlive an eviction or a Clear by another thread.
      return found->second;
    }
  }
  // Derived outside the lock, so that other logins do not wait for it; two logins of one
  // account at once may both derive, and the second entry is the same as the first.
  const TvqScramKeys keys = TvqScramKeys::Derive(password, salt, iterations);
  TvqLock lock(lock_);
  // The entry that gives way is whichever the map lists first, not the oldest. The emptiness test
  // keeps begin() valid at capacity 0, where the cache still holds one entry.
  if (entries_.size() >= capacity_ && !entries_.empty()) {
    entries_.erase(entries_.begin());
  }
  entries_.emplace(key, keys);
  return keys;
}

size_t TvqScramKeyCache::Count() {
  TvqLock lock(lock_);
  return entries_.size();
}

void TvqScramKeyCache::Clear() {
  // The entries are swapped out under the lock and destroyed, each wiping its keys, after it is
  // released, so that logins do not wait for a large cache to be freed.
  std::unordered_map<std::string, TvqScramKeys> entries;
  {
    TvqLock lock(lock_);
    entries.swap(entries_);
  }
}

TvqScramSha256Server::~TvqScramSha256Server() {
  OPENSSL_cleanse(salt_.data(), salt_.size());
}

void TvqScramSha256Server::ReadClientFirst(const std::string& message) {
  const std::vector<std::string> parts = SplitAttributes(message);
  // gs2-cbind-flag, authzid, then the bare message: "n=" user, "r=" nonce, extensions.
  if (parts.size() < 4) {
    throw EvqSaslScramError("malformed client-first-message");
  }
  // "y": the client could bind but thinks we cannot, which is so; "p=" asks for binding.
  if (parts[0] != "n" && parts[0] != "y") {
    throw EvqSaslScramError("channel binding is not supported");
  }
  if (!parts[1].empty() && !HasName(parts[1], 'a')) {
    throw EvqSaslScramError("malformed authorization identity");
  }
  // A mandatory extension ("m=") would stand in this place, so it is refused here too.
  if (!HasName(parts[2], 'n') || !UnescapeScramName(parts[2].substr(2), userName_)) {
    throw EvqSaslScramError("malformed user name");
  }
  if (!HasName(parts[3], 'r') || !IsNonce(parts[3].substr(2))) {
    throw EvqSaslScramError("malformed nonce");
  }
  std::string authzid;
  if (!parts[1].empty() &&
      (!UnescapeScramName(parts[1].substr(2), authzid) || !SameText(authzid, userName_))) {
    throw EvqSaslScramError("authorization identity of another user");
  }
  // Joining the split parts restores the message's own prefix, so its length is where the bare
  // message starts: "n,,n=bob,r=abc" leaves "n=bob,r=abc".
  gs2Header_ = parts[0] + "," + parts[1] + ",";
  clientFirstBare_ = message.substr(gs2Header_.size());
  nonce_ = parts[3].substr(2);
}

std::string TvqScramSha256Server::ServerFirst(const std::string& salt) {
  unsigned char random[kNonceBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    throw EvqSaslScramError("no random bytes for the nonce");
  }
  // Appends to the client's nonce, so this runs once per exchange, after ReadClientFirst.
  nonce_ += Base64(random, sizeof random);
  salt_ = salt;
  serverFirst_ = "r=" + nonce_ + ",s=" + TvqEncoder::EncodeString(salt_, cmBase64) +
                 ",i=" + std::to_string(kIterations);
  return serverFirst_;
}

bool TvqScramSha256Server::CheckClientFinal(const std::string& message, const std::string& password,
                                            std::string& serverFinal) {
  // The proof is the last attribute, and the signatures cover everything before it. An empty
  // serverFirst_ means ServerFirst has not run.
  const size_t proofAt = message.rfind(",p=");
  if (serverFirst_.empty() || proofAt == std::string::npos) {
    throw EvqSaslScramError("malformed client-final-message");
  }
  const std::string withoutProof = message.substr(0, proofAt);
  const std::vector<std::string> parts = SplitAttributes(withoutProof);
  if (parts.size() < 2 || !HasName(parts[0], 'c') || !HasName(parts[1], 'r')) {
    throw EvqSaslScramError("malformed client-final-message");
  }
  const std::string binding = parts[0].substr(2);
  // The client must repeat the header it opened with; for "n,," that is "biws".
  if (TvqEncoder::EncodeString(gs2Header_, cmBase64) != binding) {
    throw EvqSaslScramError("channel binding does not match");
  }
  if (parts[1].substr(2) != nonce_) {
    throw EvqSaslScramError("nonce does not match");
  }
  std::string proof;
  try {
    proof = TvqEncoder::DecodeString(message.substr(proofAt + 3), cmBase64);
  } catch (const EvqEncoderError&) {
    throw EvqSaslScramError("malformed proof");
  }
  // The loop below reads one proof byte for each digest byte, so the length must be exact.
  if (proof.size() != SHA256_DIGEST_LENGTH) {
    throw EvqSaslScramError("malformed proof");
  }

  const TvqScramKeys keys = keys_ ? keys_->Find(password, salt_, kIterations)
                                  : TvqScramKeys::Derive(password, salt_, kIterations);
  // Must match the client's own text byte for byte, or a correct password fails.
  const std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + withoutProof;
  TvqSecretDigest signature;
  HmacSha256(keys.StoredKey.data(), keys.StoredKey.size(), authMessage, signature.bytes);
  // The client's key is its proof less our signature; its digest must be the stored key.
  TvqSecretDigest claimedKey;
  // XOR undoes itself: key byte 0x5A with signature byte 0x3C is sent as 0x66, and 0x66 with 0x3C
  // gives 0x5A again.
  for (size_t i = 0; i < claimedKey.bytes.size(); ++i) {
    claimedKey.bytes[i] = static_cast<unsigned char>(proof[i]) ^ signature.bytes[i];
  }
  TvqSecretDigest claimedStored;
  SHA256(claimedKey.bytes.data(), claimedKey.bytes.size(), claimedStored.bytes.data());
  // Compared in constant time. On a mismatch serverFinal is left untouched.
  if (CRYPTO_memcmp(claimedStored.bytes.data(), keys.StoredKey.data(), keys.StoredKey.size()) !=
      0) {
    return false;
  }
  Digest serverSignature;
  // Signs the same text with the server key, which lets the client check that the server knows the
  // account's keys.
  HmacSha256(keys.ServerKey.data(), keys.ServerKey.size(), authMessage, serverSignature);
  serverFinal = "v=" + Base64(serverSignature.data(), serverSignature.size());
  return true;
}
