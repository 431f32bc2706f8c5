// Replies of a hostile server, read by the transport's reply reader in
// this process, no socket per input. The input is one reply, fed whole and
// then in pieces whose sizes the input's first byte picks: both readings
// agree (the framing does not depend on how the bytes arrive), a reply's
// body stays within the cap, and a plain well-formed reply built from the
// input reads back exactly. The same bytes as a proxy's answer to CONNECT
// end the head at most once and never consume past it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http_reply.h"

using namespace holt;

namespace {

constexpr size_t maxBody = 64;

// What a reading came to: the reply, or the error's kind and text.
struct outcome {
  bool ok = false;
  httpReply reply;
  std::string error;
  bool reusable = false;

  std::string show() const {
    return ok ? std::to_string(reply.status) + " " + reply.statusText + " [" + reply.body + "]"
              : error;
  }
};

// Feeds `input` in pieces of `piece` bytes (0: whole), then the end of the
// stream unless the reader is done first.
outcome read(std::string_view input, size_t piece) {
  httpReplyReader reader(maxBody);
  outcome o;
  Status st;
  while (st && !input.empty() && !reader.done()) {
    size_t n = piece == 0 ? input.size() : std::min(piece, input.size());
    st = reader.feed(input.substr(0, n));
    input.remove_prefix(n);
  }
  if (st && !reader.done()) st = reader.finish();
  if (!st) {
    FUZZ_CHECK(st.error().is(ErrorKind::cutOff), st.error().text);
    o.error = st.error().text;
    return o;
  }
  o.ok = true;
  o.reusable = reader.reusable();
  o.reply = reader.take();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = holt::fuzz::bytes(data, size);
  const size_t piece = size > 0 ? 1 + data[0] % 7 : 1;

  // The input as the whole reply.
  const outcome whole = read(input, 0);
  if (whole.ok) {
    FUZZ_CHECK(whole.reply.body.size() <= maxBody, std::string(input));
    FUZZ_CHECK(whole.reply.status >= 100 && whole.reply.status <= 999, std::string(input));
    FUZZ_CHECK(holt::fuzz::startsWith(whole.reply.statusText, std::to_string(whole.reply.status)),
               whole.reply.statusText);
  }
  const outcome pieces = read(input, piece);
  FUZZ_CHECK(pieces.ok == whole.ok, whole.show() + " / " + pieces.show());
  if (whole.ok) {
    FUZZ_CHECK(pieces.reply.status == whole.reply.status, pieces.show());
    FUZZ_CHECK(pieces.reply.statusText == whole.reply.statusText, pieces.show());
    FUZZ_CHECK(pieces.reply.body == whole.reply.body, pieces.show());
  }

  // The input as the body of a plain reply: read back exactly, up to the cap.
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(input.size()) +
                            "\r\n\r\n" + std::string(input);
  for (size_t p : {size_t{0}, piece}) {
    const outcome o = read(plain, p);
    FUZZ_CHECK(o.ok, o.error);
    FUZZ_CHECK(o.reply.status == 200 && o.reply.statusText == "200 OK", o.reply.statusText);
    FUZZ_CHECK(o.reply.body == input.substr(0, maxBody), std::string(input));
  }

  // The input as a proxy's answer to CONNECT.
  connectReplyReader proxy;
  auto used = proxy.feed(input);
  if (used) {
    FUZZ_CHECK(*used <= input.size(), std::string(input));
    FUZZ_CHECK(proxy.done() || *used == input.size(), std::string(input));
    if (proxy.done()) {
      // The head ends where a reader fed byte by byte ends it.
      connectReplyReader again;
      size_t n = 0;
      while (!again.done() && n < *used) {
        auto one = again.feed(input.substr(n, 1));
        FUZZ_CHECK(one && *one == 1, std::string(input));
        ++n;
      }
      FUZZ_CHECK(again.done() && n == *used, std::string(input));
    }
  } else {
    FUZZ_CHECK(used.error().is(ErrorKind::cutOff), used.error().text);
  }
  return 0;
}
