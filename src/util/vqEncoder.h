#pragma once

#include <cstdint>
#include <string>

#include "platform/vqComponent.h"
#include "platform/vqException.h"
#include "platform/vqObject.h"
#include "platform/vqStream.h"

enum TvqEncodeMethod : int32_t { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };

// What the Base64 decoder does with a byte outside its alphabet.
enum TvqEncodeErrorProcessing : int32_t { epStop, epContinue };

class EvqEncoderError : public Exception {
 public:
  EvqEncoderError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

inline constexpr int32_t kEncoderUnsupportedFormat = -1;
inline constexpr int32_t kEncoderWrongSymbols = -2;

// Converts data between raw bytes and Base64, quoted-printable or UUencode (cmNone and
// cm8Bit copy). Stream operations work from the source's position to its end and append
// to the destination; string forms go through TvqTranslator with CharSet. An instance is
// used by one thread at a time; the static forms build a private instance per call, so
// any number of threads may call them at once.
class TvqEncoder : public TvqComponent {
 public:
  explicit TvqEncoder(TvqComponent* owner = nullptr);

  void Encode(TvqStream& source, TvqStream& destination);
  void Decode(TvqStream& source, TvqStream& destination);
  std::string EncodeString(const std::string& source);
  std::string EncodeToString(TvqStream& source);
  void DecodeToStream(const std::string& source, TvqStream& destination);
  std::string DecodeString(const std::string& source);

  // With default settings; the two encoding forms give one line, without CR LF.
  static std::string EncodeString(const std::string& source, TvqEncodeMethod method);
  static std::string EncodeToString(TvqStream& source, TvqEncodeMethod method);
  static std::string DecodeString(const std::string& source, TvqEncodeMethod method);
  static void DecodeToStream(const std::string& source, TvqStream& destination,
                             TvqEncodeMethod method);

  TvqEncodeMethod EncodeMethod() const { return encodeMethod_; }
  void SetEncodeMethod(TvqEncodeMethod value) { encodeMethod_ = value; }
  // Requested output line length; each method bounds and rounds it its own way.
  int32_t CharsPerLine() const { return charsPerLine_; }
  void SetCharsPerLine(int32_t value) { charsPerLine_ = value; }
  // Encoders insert no line breaks of their own (UUencode keeps its lines: a line can
  // carry no more bytes than its length character counts).
  bool SuppressCrlf() const { return suppressCrlf_; }
  void SetSuppressCrlf(bool value) { suppressCrlf_ = value; }
  // Bytes read per step by the Base64 decoder; values below 1 are ignored.
  int32_t BatchSize() const { return batchSize_; }
  void SetBatchSize(int32_t value);
  bool AllowESC() const { return allowEsc_; }
  void SetAllowESC(bool value) { allowEsc_ = value; }
  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(std::string value) { charSet_ = std::move(value); }
  TvqEncodeErrorProcessing ErrorProcessing() const { return errorProcessing_; }
  void SetErrorProcessing(TvqEncodeErrorProcessing value) { errorProcessing_ = value; }
  // Set when the last Base64 decoding under epContinue stopped at a foreign byte.
  bool DecodeStopped() const { return decodeStopped_; }

  TvqProgressEvent OnProgress;

 protected:
  virtual void DoProgress(int64_t aBytesProceed, int64_t aTotalBytes);

 private:
  int64_t EffectiveLineLength() const;
  void CopyThrough(TvqStream& source, TvqStream& destination);
  void EncodeBase64(TvqStream& source, TvqStream& destination);
  void DecodeBase64(TvqStream& source, TvqStream& destination);
  void EncodeQuotedPrintable(TvqStream& source, TvqStream& destination);
  void DecodeQuotedPrintable(TvqStream& source, TvqStream& destination);
  void EncodeUU(TvqStream& source, TvqStream& destination);
  void DecodeUU(TvqStream& source, TvqStream& destination);

  TvqEncodeMethod encodeMethod_ = cmBase64;
  int32_t charsPerLine_ = 76;
  bool suppressCrlf_ = false;
  int32_t batchSize_ = 8192;
  bool allowEsc_ = false;
  std::string charSet_;
  TvqEncodeErrorProcessing errorProcessing_ = epStop;
  bool decodeStopped_ = false;
};
