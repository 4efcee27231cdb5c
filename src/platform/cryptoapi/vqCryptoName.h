#pragma once

#include "platform/cryptoapi/vqCryptoTypes.h"

namespace cryptoapi {

// The DER of the name an X.500 string gives, by the length protocol. The string is a list
// of relative names separated by "," or ";" (only ";" with CERT_NAME_STR_SEMICOLON_FLAG,
// only "," with CERT_NAME_STR_COMMA_FLAG, line breaks with CERT_NAME_STR_CRLF_FLAG), each
// of attributes joined by "+" (unless CERT_NAME_STR_NO_PLUS_FLAG); an attribute is
// key=value, the key one of CN, SN, SERIALNUMBER, C, L, S, ST, STREET, O, OU, T, TITLE, G,
// I, E, EMAIL, DC, POSTALCODE or a dotted identifier (with or without "OID."), the value
// plain (blanks around it dropped) or in double quotes, "" standing for a quote. Relative
// names are encoded in the order written (reversed with CERT_NAME_STR_REVERSE_FLAG).
// Anything else, a value its attribute cannot hold (a C of other than 2 letters, an E
// outside ASCII, a value over its attribute's length) or a lone surrogate fails with
// CRYPT_E_INVALID_X500_STRING and *ppszError (when given) at the start of the fault; on
// success *ppszError is null. An empty string is the empty name.
BOOL CertStrToNameW(DWORD dwCertEncodingType, const WCHAR* pszX500, DWORD dwStrType,
                    void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded, const WCHAR** ppszError);

// A name of the certificate's subject (issuer with CERT_NAME_ISSUER_FLAG), as wide text:
// - CERT_NAME_SIMPLE_DISPLAY_TYPE: the first CN, else OU, else O, else e-mail attribute,
//   else the alternative name's first e-mail, else its first DNS name;
// - CERT_NAME_EMAIL_TYPE: the alternative name's first e-mail, else the e-mail attribute;
// - CERT_NAME_DNS_TYPE: the alternative name's first DNS name, else the CN;
// - CERT_NAME_ATTR_TYPE: the first attribute of the identifier pvTypePara (a char*);
// - CERT_NAME_FRIENDLY_DISPLAY_TYPE: the friendly name property, else the simple name.
// The result counts the characters with the final NUL: with a null pszNameString or a
// cchNameString of 0 what the name needs, else what was written (cut to the buffer, still
// NUL-terminated). A name that is missing is empty (result 1).
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         WCHAR* pszNameString, DWORD cchNameString);

}  // namespace cryptoapi
