// The transport's reply reader, fed bytes in this process: how replies end,
// how broken ones fail (and with which kind), the body cap, and the head of
// a proxy's reply to CONNECT. Every case is read whole and a byte at a time.
#include "platform/http_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace holt {
namespace {

// Plays literal reply bytes into the two readers and compares what comes out with tables of
// expected results. readReply drives one httpReplyReader through feed(), finish() and take(), in
// that order, and packs the result into a readOutcome, whose reply stays default when reading
// failed. The first three tests run their cases through it with piece sizes 0 and 1, so a result
// must not depend on where the stream is split. The CONNECT test drives connectReplyReader
// directly, because there the count of bytes consumed matters as well.
struct readOutcome {
  Status status;
  httpReply reply;
  bool reusable = false;
  bool truncated = false;
};

// Feeds all of `bytes` in pieces of `piece` bytes (0: whole), then the end
// of the stream when `closed` and the reader still wants more.
readOutcome readReply(std::string_view bytes, size_t piece, bool closed, size_t maxBody = 1024) {
  httpReplyReader reader(maxBody);
  readOutcome o;
  // The loop does not ask done(), so bytes beyond a complete reply still reach the reader. That is
  // how a reply followed by stray bytes loses its reusable flag even when fed one byte at a time.
  // An error ends the loop at once.
  while (o.status && !bytes.empty()) {
    size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
    o.status = reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  // finish() is skipped after an error, so the error from feed() is the one reported, and skipped
  // after a complete reply, where a close means nothing. For empty input the loop never runs and
  // finish() alone decides.
  if (o.status && !reader.done() && closed) o.status = reader.finish();
  o.reusable = reader.reusable();
  o.truncated = reader.truncated();
  if (o.status) o.reply = reader.take();
  return o;
}

TEST(ReplyReader, RepliesThatRead) {
  struct readCase {
    std::string name;
    std::string bytes;
    bool closed;  // the stream ends after the bytes
    long status;
    // The code and the reason phrase as one string. A phrase that was sent is kept as it came, as
    // in "404 Gone Fishing"; an empty one is filled in, so "502 " reads as "502 Bad Gateway".
    std::string statusText;
    std::string body;
    bool reusable;
  };
  // In the chunked case, 3 bytes "abc" and 2 bytes "de" make "abcde"; the ";x=y" after the size is
  // skipped, and the reply ends after the trailer's empty line, not at the 0 chunk. The 304 case
  // must finish at its head: waiting for the 99 bytes it announces would leave the reader hanging
  // on an open connection.
  const std::vector<readCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "200 OK", "hello",
       true},
      {"chunked with a trailer",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n"
       "T: 1\r\n\r\n",
       false, 201, "201 Created", "abcde", true},
      {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "200 OK",
       "all of it", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "200 OK", "ok",
       false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       false, 200, "200 OK", "", false},
      {"interim replies first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 404 Gone Fishing\r\nContent-Length: 1\r\n\r\nx",
       false, 404, "404 Gone Fishing", "x", true},
      {"no reason phrase", "HTTP/1.1 502 \r\nContent-Length: 0\r\n\r\n", false, 502,
       "502 Bad Gateway", "", true},
      {"304 with the length of what it stands for",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", false, 304, "304 Not Modified",
       "", true},
      {"bytes after the reply", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200 OK",
       false, 200, "200 OK", "x", false},
  };
  for (const auto& c : cases) {
    // One byte at a time puts a call boundary inside each status line, CRLF and chunk size.
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + (piece == 0 ? ", whole" : ", a byte at a time"));
      auto o = readReply(c.bytes, piece, c.closed);
      ASSERT_TRUE(o.status) << o.status.error().text;
      EXPECT_EQ(o.reply.status, c.status);
      EXPECT_EQ(o.reply.statusText, c.statusText);
      EXPECT_EQ(o.reply.body, c.body);
      EXPECT_EQ(o.reusable, c.reusable);
    }
  }
}

TEST(ReplyReader, BrokenRepliesFailAsCutOff) {
  struct brokenCase {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Malformed replies and early closes share the kind cutOff, and the text tells them apart. A
  // close before the first byte also reads differently from one inside the head. In the body case
  // 3 of the 9 announced bytes arrive.
  const std::vector<brokenCase> cases = {
      {"nothing", "", "Server returned nothing (no headers, no data)"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le",
       "Failure when receiving data from the peer (the connection closed before the reply's "
       "headers were complete)"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "Transferred a partial file (the connection closed before the reply's body was complete)"},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
       "Transferred a partial file (the connection closed before the reply's body was complete)"},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n",
       "Weird server reply (invalid status code)"},
      {"a chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
       "Weird server reply (chunk size too large)"},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "Weird server reply (invalid character in chunk size header)"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "Weird server reply (invalid constant string)"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + (piece == 0 ? ", whole" : ", a byte at a time"));
      auto o = readReply(c.bytes, piece, true);
      ASSERT_FALSE(o.status) << o.reply.statusText;
      EXPECT_EQ(o.status.error().text, c.error);
      EXPECT_TRUE(o.status.error().is(ErrorKind::cutOff)) << errorKindName(o.status.error().kind);
    }
  }
}

// The body is kept up to the cap and no further is read: the reader is
// done, and the connection is not used again.
TEST(ReplyReader, BodyOverTheCapStopsTheReading) {
  // The stream is left open and the chunked body has no closing 0 chunk, so the reader can be done
  // here for no other reason than the cap. Chunk size "a" is hexadecimal for the same 10 bytes, of
  // which the cap of 4 keeps "0123".
  for (const std::string framing : {"Content-Length: 10\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    const std::string body = framing.starts_with("Content") ? "0123456789" : "a\r\n0123456789\r\n";
    const std::string bytes = "HTTP/1.1 200 OK\r\n" + framing + "\r\n" + body;
    for (size_t piece : {size_t{0}, size_t{1}}) {
      auto o = readReply(bytes, piece, false, 4);
      ASSERT_TRUE(o.status) << o.status.error().text;
      EXPECT_TRUE(o.truncated);
      EXPECT_FALSE(o.reusable);
      EXPECT_EQ(o.reply.body, "0123");
    }
  }
}

TEST(ReplyReader, ConnectReplyEndsWithItsHead) {
  struct connectCase {
    std::string name;
    std::string bytes;
    bool ok;
    std::string error;  // of the head or of the result
    // What follows these bytes belongs to the tunnel, so a count that is too high would swallow
    // its first bytes. The interim reply "HTTP/1.1 100 Continue" with its two line ends is 25
    // bytes and is counted too.
    size_t used;        // bytes of the head
  };
  const std::string tunnelled = "\x16\x03\x01";  // what the tunnel carries next
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string refused =
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
  const std::vector<connectCase> cases = {
      {"established", established + tunnelled, true, "", established.size()},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\n" + established, true, "",
       25 + established.size()},
      {"refused", refused + "HTTP/1.1", false, "Received HTTP code 407 from proxy after CONNECT",
       refused.size()},
      {"not HTTP", "220 smtp ready\r\n", false, "Weird proxy reply (invalid constant string)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectReplyReader r;
    auto used = r.feed(c.bytes);
    // A head that cannot be parsed fails in feed() as cutOff. A well-formed refusal such as 407 is
    // read to its end, and fails later in result() as unreachable.
    if (!used) {
      EXPECT_EQ(used.error().text, c.error);
      EXPECT_TRUE(used.error().is(ErrorKind::cutOff));
      continue;
    }
    ASSERT_TRUE(r.done());
    EXPECT_EQ(*used, c.used);
    auto st = r.result();
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().text, c.error);
      EXPECT_TRUE(st.error().is(ErrorKind::unreachable));
    }
  }
  // Half a status line is no error for feed(), which waits for more. finish() turns the close into
  // the error, and returns that error directly instead of a status to test.
  connectReplyReader cut;
  ASSERT_TRUE(cut.feed("HTTP/1.1 200 Connection est"));
  EXPECT_FALSE(cut.done());
  EXPECT_EQ(cut.finish().text, "Proxy CONNECT aborted (the proxy closed the connection)");
}

}  // namespace
}  // namespace holt
