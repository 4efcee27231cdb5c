#pragma once

#include <string>
#include <string_view>

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// UTF-8 to the interface's UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToWide(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string WideToUtf8(std::u16string_view text);
// The text of a NUL-terminated wide string; empty for null.
std::u16string_view WideText(const WCHAR* text);

}  // namespace cryptoapi
