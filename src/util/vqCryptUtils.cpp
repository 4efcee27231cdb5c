/*
 * Turns text into hexadecimal MD5 and HMAC-MD5 digests. TvqTranslator supplies the bytes, a local
 * hash or MAC object takes them in one Update, and LowerHex renders the result. Empty input
 * returns before any provider work, and calls share no state.
 */
#include "util/vqCryptUtils.h"

#include <openssl/crypto.h>

#include "util/vqCryptHash.h"
#include "util/vqCryptMac.h"
#include "util/vqTranslator.h"
#include "util/vqUtils.h"

namespace {

// Only 'A' to 'F' are shifted, so the result is lower case whichever case BytesToHexText gives.
std::string LowerHex(const TvqByteArray& digest) {
  std::string hex = BytesToHexText(digest.data(), static_cast<int32_t>(digest.size()));
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return hex;
}

// Wipes the bytes of a secret when it goes out of scope, also when an error propagates.
class TvqSecretBytes {
 public:
  explicit TvqSecretBytes(TvqByteArray bytes) : bytes_(std::move(bytes)) {}
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on storage that is about to
  // be freed.
  ~TvqSecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  TvqSecretBytes(const TvqSecretBytes&) = delete;
  TvqSecretBytes& operator=(const TvqSecretBytes&) = delete;
  const TvqByteArray& Bytes() const { return bytes_; }

 private:
  TvqByteArray bytes_;
};

}  // namespace

std::string Md5HexDigest(const std::string& text) {
  if (text.empty()) {
    return std::string();
  }
  TvqByteArray bytes = TvqTranslator::GetBytes(text);
  TvqMd5 md5;
  md5.Init();
  md5.Update(bytes, 0, static_cast<int32_t>(bytes.size()));
  TvqByteArray digest;
  md5.Done(digest);
  return LowerHex(digest);
}

std::string HmacMd5HexDigest(const std::string& text, const std::string& key) {
  if (text.empty() || key.empty()) {
    return std::string();
  }
  TvqSecretBytes keyBytes(TvqTranslator::GetBytes(key));
  TvqByteArray bytes = TvqTranslator::GetBytes(text);
  TvqHmacMd5 hmac;
  hmac.Init(keyBytes.Bytes());
  hmac.Update(bytes, 0, static_cast<int32_t>(bytes.size()));
  TvqByteArray mac;
  hmac.Done(mac);
  return LowerHex(mac);
}
