// libcurl transport. One easy handle serves the whole process, so calls in
// a row reuse the connection (and its TLS session).
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "manager/http.h"

namespace holt {

namespace {

constexpr long timeoutMillis = 30000;

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slistPtr = std::unique_ptr<curl_slist, slistDeleter>;

// The process-wide handle; libcurl is initialised with it.
class curlSession {
 public:
  curlSession() {
    init_ = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init_ == CURLE_OK) handle_ = curl_easy_init();
  }
  ~curlSession() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    if (init_ == CURLE_OK) curl_global_cleanup();
  }
  curlSession(const curlSession&) = delete;
  curlSession& operator=(const curlSession&) = delete;

  CURL* handle() const { return handle_; }
  // Drops the handle with its connection cache and starts a fresh one.
  void renew() {
    if (handle_ == nullptr) return;
    curl_easy_cleanup(handle_);
    handle_ = curl_easy_init();
  }
  CURLcode initError() const { return init_; }
  std::mutex& mutex() { return mu_; }

 private:
  CURLcode init_ = CURLE_FAILED_INIT;
  CURL* handle_ = nullptr;
  std::mutex mu_;
};

curlSession& session() {
  static curlSession s;
  return s;
}

struct transfer {
  httpReply reply;
  size_t maxBody = 0;
  bool truncated = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  size_t room = t->maxBody - t->reply.body.size();
  if (n <= room) {
    t->reply.body.append(data, n);
    return n;
  }
  // Keep what fits and end the transfer: a short count aborts it.
  t->reply.body.append(data, room);
  t->truncated = true;
  return room;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not
// Found"); interim 1xx replies come first and are overwritten.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view reason;
    auto sp = line.find(' ');  // after the version
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');  // after the code
      if (sp2 != std::string_view::npos) reason = rest.substr(sp2 + 1);
    }
    while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t')) reason.remove_prefix(1);
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t')) reason.remove_suffix(1);
    t->reply.statusText.assign(reason);
  }
  return n;
}

std::string statusLine(long status, std::string_view reason) {
  if (reason.empty()) reason = httpReasonPhrase(status);
  std::string text = std::to_string(status);
  if (!reason.empty()) {
    text += ' ';
    text.append(reason);
  }
  return text;
}

}  // namespace

Result<httpReply> httpExchange(const httpRequest& req) {
  auto& s = session();
  std::lock_guard lock(s.mutex());
  std::string prefix(req.method);
  prefix += ' ';
  prefix += req.url;
  if (s.handle() == nullptr) {
    return fail(prefix + ": " + curl_easy_strerror(s.initError() != CURLE_OK ? s.initError() : CURLE_FAILED_INIT));
  }
  CURL* h = s.handle();
  curl_easy_reset(h);  // keeps the connection cache

  transfer t;
  t.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  slistPtr headers;
  auto addHeader = [&](const std::string& line) -> bool {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return false;
    (void)headers.release();
    headers.reset(l);
    return true;
  };
  bool ok = true;
  for (const auto& line : req.headers) ok = ok && addHeader(line);
  ok = ok && addHeader("Expect:");  // no 100-continue round trip

  bool post = req.method == "POST";
  bool sendsBody = req.body != nullptr || post;
  if (sendsBody && req.body == nullptr) {
    // libcurl labels a bare POST as a form; an empty body has no type.
    ok = ok && addHeader("Content-Type:");
  }
  if (!ok) return fail(prefix + ": " + curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeoutMillis);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are not followed: the Authorization header is ours, and
  // libcurl would pass it on to whatever host a redirect names.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, "holt");
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  if (sendsBody) {
    static const char empty[] = "";
    const char* data = req.body != nullptr ? req.body->data() : empty;
    curl_off_t size = req.body != nullptr ? static_cast<curl_off_t>(req.body->size()) : 0;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    set(CURLOPT_POSTFIELDS, data);
  }
  if (!post && (req.method != "GET" || sendsBody)) {
    std::string method(req.method);
    set(CURLOPT_CUSTOMREQUEST, method.c_str());  // copied by libcurl
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  // Detach our buffers before they go out of scope.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text = prefix + ": " + curl_easy_strerror(rc);
    std::string_view detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    if (!detail.empty() && detail != curl_easy_strerror(rc)) {
      text += " (";
      text.append(detail);
      text += ')';
    }
    return fail(std::move(text));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.reply.status = code;
  t.reply.statusText = statusLine(code, t.reply.statusText);
  return std::move(t.reply);
}

void httpCloseConnections() {
  auto& s = session();
  std::lock_guard lock(s.mutex());
  s.renew();
}

}  // namespace holt
