#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/http_reply.h"
#include "support/text.h"

namespace holt {

namespace {

// Spare bytes after a large body, so that a JSON parser that reads past
// the end (simdjson wants 64) uses the buffer as it is.
constexpr size_t bodySlack = 64;

// The parser's reason for an error, in honest words where its own are not:
// a chunk size too large for 64 bits is reported as a bad Content-Length.
std::string parserError(const http_parser& p, bool inBody) {
  auto err = static_cast<http_errno>(p.http_errno);
  if (err == HPE_INVALID_CONTENT_LENGTH && inBody) return "chunk size too large";
  return http_errno_description(err);
}

}  // namespace

// ---- httpReplyReader -----------------------------------------------------------

httpReplyReader::httpReplyReader(size_t maxBody) : maxBody_(maxBody) {
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = this;
}

int httpReplyReader::onStatus(http_parser* p, const char* at, size_t n) {
  static_cast<httpReplyReader*>(p->data)->reply_.statusText.append(at, n);
  return 0;
}

int httpReplyReader::onHeadersComplete(http_parser* p) {
  auto* r = static_cast<httpReplyReader*>(p->data);
  if (p->status_code < 100) {  // a status code has three digits
    r->invalid_ = "invalid status code";
    return -1;
  }
  // A 1xx, 204 or 304 reply ends with its header block whatever its
  // headers say (a 304 may carry the length of what it stands for);
  // returning 1 tells the parser there is no body.
  if (p->status_code / 100 == 1) return 1;  // an interim reply; the final one follows
  r->headersDone_ = true;
  r->reply_.status = p->status_code;
  if (p->status_code == 204 || p->status_code == 304) return 1;
  if ((p->flags & F_CONTENTLENGTH) != 0 && p->content_length > 0) {
    // A large reply (the whole inventory) is taken in one allocation.
    r->reply_.body.reserve(std::min<uint64_t>(p->content_length, r->maxBody_) + bodySlack);
  }
  return 0;
}

int httpReplyReader::onBody(http_parser* p, const char* at, size_t n) {
  auto* r = static_cast<httpReplyReader*>(p->data);
  size_t room = r->maxBody_ - r->reply_.body.size();
  if (n <= room) {
    r->reply_.body.append(at, n);
    return 0;
  }
  r->reply_.body.append(at, room);
  r->truncated_ = true;
  return 1;  // stops the parser: the rest is not read
}

int httpReplyReader::onMessageComplete(http_parser* p) {
  auto* r = static_cast<httpReplyReader*>(p->data);
  if (!r->headersDone_) {
    r->reply_.statusText.clear();  // the interim reply's
    return 0;
  }
  r->complete_ = true;
  http_parser_pause(p, 1);  // nothing after the reply belongs to this exchange
  return 0;
}

const http_parser_settings& httpReplyReader::settings() {
  static const http_parser_settings s = [] {
    http_parser_settings v;
    http_parser_settings_init(&v);
    v.on_status = onStatus;
    v.on_headers_complete = onHeadersComplete;
    v.on_body = onBody;
    v.on_message_complete = onMessageComplete;
    return v;
  }();
  return s;
}

Status httpReplyReader::feed(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (done()) {
    excess_ = excess_ || complete_;  // bytes after the reply belong to no request
    return {};
  }
  started_ = true;
  size_t used = http_parser_execute(&parser_, &settings(), bytes.data(), bytes.size());
  auto err = static_cast<http_errno>(parser_.http_errno);
  if (err == HPE_PAUSED && complete_) {
    excess_ = used < bytes.size();
    return {};
  }
  if (err == HPE_OK || (err == HPE_CB_body && truncated_)) return {};
  const std::string why = invalid_ != nullptr ? invalid_ : parserError(parser_, headersDone_);
  return fail(ErrorKind::cutOff, "Weird server reply (" + why + ")");
}

Status httpReplyReader::finish() {
  if (done()) return {};
  // A zero length tells the parser the stream ended.
  http_parser_execute(&parser_, &settings(), nullptr, 0);
  if (complete_) return {};
  if (!started_) return fail(ErrorKind::cutOff, "Server returned nothing (no headers, no data)");
  if (!headersDone_) {
    return fail(ErrorKind::cutOff,
                "Failure when receiving data from the peer (the connection closed before the "
                "reply's headers were complete)");
  }
  return fail(ErrorKind::cutOff,
              "Transferred a partial file (the connection closed before the reply's body was "
              "complete)");
}

bool httpReplyReader::reusable() const {
  return complete_ && !truncated_ && !excess_ && http_should_keep_alive(&parser_) != 0;
}

httpReply httpReplyReader::take() {
  httpReply r = std::move(reply_);
  r.statusText = httpStatusText(r.status, trimASCIISpace(r.statusText));
  return r;
}

// ---- connectReplyReader ---------------------------------------------------------

connectReplyReader::connectReplyReader() {
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = this;
}

Result<size_t> connectReplyReader::feed(std::string_view bytes) {
  static const http_parser_settings settings = [] {
    http_parser_settings v;
    http_parser_settings_init(&v);
    v.on_headers_complete = [](http_parser* p) {
      auto* r = static_cast<connectReplyReader*>(p->data);
      if (p->status_code / 100 == 1) return 0;  // interim
      r->done_ = true;
      r->status_ = p->status_code;
      http_parser_pause(p, 1);
      return 0;
    };
    return v;
  }();
  // A byte at a time: the parser pauses inside the head's last byte, and
  // whatever follows it is the tunnel's.
  size_t used = 0;
  while (!done_ && used < bytes.size()) {
    http_parser_execute(&parser_, &settings, bytes.data() + used, 1);
    ++used;
    auto err = static_cast<http_errno>(parser_.http_errno);
    if (err != HPE_OK && !(err == HPE_PAUSED && done_)) {
      return fail(ErrorKind::cutOff,
                  std::string("Weird proxy reply (") + http_errno_description(err) + ")");
    }
  }
  return used;
}

Error connectReplyReader::finish() const {
  return makeError(ErrorKind::cutOff, "Proxy CONNECT aborted (the proxy closed the connection)");
}

Status connectReplyReader::result() const {
  if (status_ / 100 == 2) return {};
  return fail(ErrorKind::unreachable,
              "Received HTTP code " + std::to_string(status_) + " from proxy after CONNECT");
}

}  // namespace holt
