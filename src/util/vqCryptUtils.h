#pragma once

#include <string>

// The text-level digests of the login checks, as 32 lower-case hexadecimal digits. The
// texts' own bytes are digested. Provider failures raise EvqCryptError. Any thread.

// MD5 of text; empty for an empty text.
std::string Md5HexDigest(const std::string& text);

// HMAC-MD5 of text under key; empty when either is empty.
std::string HmacMd5HexDigest(const std::string& text, const std::string& key);
