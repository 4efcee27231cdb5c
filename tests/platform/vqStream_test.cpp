/*
 * Checks the memory and file streams: how the position follows each operation, how sizes change
 * and how failures are raised. Reads and writes share one position, so a test that reads back what
 * it wrote must first move it.
 */
#include "platform/vqStream.h"

#include <gtest/gtest.h>

#include "support/vqTestSupport.h"

TEST(TvqMemoryStream, PositionMovesWithReadsWritesAndSeeks) {
  TvqMemoryStream s;
  s.WriteString("hello world");
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(s.Size(), 11);
  char buffer[16] = {};
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 0u);  // at the end
  // Position 11 - 5 = 6, where "world" starts; reading it returns the position to 11.
  s.Seek(-5, TvqSeekOrigin::soEnd);
  EXPECT_EQ(s.Read(buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  // 11 - 100 would be negative, so the position stops at 0.
  s.Seek(-100, TvqSeekOrigin::soCurrent);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Remaining(), 11);
}

TEST(TvqMemoryStream, WritingPastTheEndFillsWithZeros) {
  TvqMemoryStream s;
  s.SetPosition(3);
  s.WriteString("x");
  // The length is given because the literal starts with NUL bytes and would otherwise make an
  // empty string.
  EXPECT_EQ(s.DataString(), std::string("\0\0\0x", 4));
}

TEST(TvqMemoryStream, SetSizeClampsThePosition) {
  TvqMemoryStream s;
  s.WriteString("abcdef");
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.DataString(), "ab");
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(TvqStream, ReadBufferRaisesOnAShortRead) {
  TvqMemoryStream s;
  s.WriteString("ab");
  s.SetPosition(0);
  char buffer[3];
  EXPECT_THROW(s.ReadBuffer(buffer, 3), EStreamError);
}

TEST(TvqStream, CopyFromZeroCopiesTheWholeSource) {
  TvqMemoryStream source, target;
  source.WriteString("payload");
  // The source stands at its end after the write, so a count of 0 must copy from its start, not
  // from its position.
  EXPECT_EQ(target.CopyFrom(source, 0), 7);
  EXPECT_EQ(target.DataString(), "payload");
}

TEST(TvqFileStream, DenyWriteSharesWithReadersAndRefusesWriters) {
  TvqTempDir dir;
  std::string name = dir.Path() + "m.msg";
  WriteFileBytes(name, "line\r\n");
  TvqFileStream reader(name, fmOpenRead | fmShareDenyWrite);
  TvqFileStream secondReader(name, fmOpenRead | fmShareDenyWrite);
  // Both readers must still be open here, as it is their sharing mode that refuses the writer.
  EXPECT_THROW(TvqFileStream(name, fmOpenWrite), EFOpenError);
  EXPECT_EQ(reader.Size(), 6);
  std::string bytes(6, '\0');
  reader.ReadBuffer(bytes.data(), 6);
  EXPECT_EQ(bytes, "line\r\n");
}

TEST(TvqFileStream, MissingFileRaisesWithTheHostsText) {
  try {
    TvqFileStream s("/nonexistent/quorelkit/file", fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.ErrorCode(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos);
  }
}

TEST(TvqFileStream, CreateTruncates) {
  TvqTempDir dir;
  std::string name = dir.Path() + "f";
  WriteFileBytes(name, "old contents");
  {
    // The inner scope closes the file before it is read back. Without truncation the result would
    // be "new contents".
    TvqFileStream s(name, fmCreate);
    s.WriteString("new");
  }
  EXPECT_EQ(ReadFileBytes(name), "new");
}
