// Reading HTTP/1.x replies from their bytes, on http-parser: the status
// line, headers, Content-Length, chunked and until-close bodies, interim
// 1xx replies, and the head of a proxy's reply to CONNECT. Pure: bytes in,
// a reply or an error out; the connection feeds what it reads, and tests
// and the fuzzer feed bytes in-process.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "support/error.h"

namespace holt {

// One reply (after any interim ones), its body kept up to a cap.
class httpReplyReader {
 public:
  // `maxBody`: the body bytes kept; once it is reached the reader is done
  // (truncated()) and reads nothing further.
  explicit httpReplyReader(size_t maxBody);
  httpReplyReader(const httpReplyReader&) = delete;
  httpReplyReader& operator=(const httpReplyReader&) = delete;

  // Feeds the next bytes. Fails (cutOff, "Weird server reply (WHY)") when
  // they break the reply's framing. After done() nothing more is read;
  // bytes after a complete reply only make it not reusable().
  Status feed(std::string_view bytes);
  // The end of the stream: ends a reply framed by it. Fails (cutOff) when
  // the reply was cut off: "Server returned nothing (no headers, no data)"
  // when not a byte came (see started()), else a text saying whether the
  // head or the body was cut.
  Status finish();

  bool started() const { return started_; }          // any byte came
  bool headersDone() const { return headersDone_; }  // the final reply's header block ended
  bool done() const { return complete_ || truncated_; }
  bool truncated() const { return truncated_; }  // the body went over the cap
  // The connection may carry another exchange: the reply ended where its
  // framing says, whole, with nothing after it, and the server did not ask
  // to close.
  bool reusable() const;

  // The reply read; the status text is "CODE REASON" (the standard phrase
  // when the line had none).
  httpReply take();

 private:
  static int onStatus(http_parser* p, const char* at, size_t n);
  static int onHeadersComplete(http_parser* p);
  static int onBody(http_parser* p, const char* at, size_t n);
  static int onMessageComplete(http_parser* p);
  static const http_parser_settings& settings();

  httpReply reply_;
  size_t maxBody_;
  bool started_ = false;
  bool headersDone_ = false;  // the final reply's header block ended
  bool complete_ = false;     // the final reply ended
  bool truncated_ = false;
  bool excess_ = false;            // bytes came after the final reply's end
  const char* invalid_ = nullptr;  // why the reply is refused although it parses
  http_parser parser_{};
};

// The head of a proxy's reply to CONNECT. What follows the head belongs to
// the tunnel, so feed() takes bytes only up to the head's end.
class connectReplyReader {
 public:
  connectReplyReader();
  connectReplyReader(const connectReplyReader&) = delete;
  connectReplyReader& operator=(const connectReplyReader&) = delete;

  // Reads from `bytes` up to the end of the head; how many bytes belonged
  // to it. Fails (cutOff, "Weird proxy reply (WHY)") on a malformed head.
  Result<size_t> feed(std::string_view bytes);
  // The proxy closed before the head ended: always an error (cutOff).
  Error finish() const;

  bool done() const { return done_; }
  // After done(): success for a 2xx, else "Received HTTP code N from proxy
  // after CONNECT" (unreachable: the proxy refused the tunnel).
  Status result() const;

 private:
  bool done_ = false;
  unsigned status_ = 0;
  http_parser parser_{};
};

}  // namespace holt
