/*
 * Performs HTTP exchanges through libcurl, driving each transfer on the calling thread. Client::Do
 * checks the address and headers, then borrows a Handle from the Pool, which caps concurrent
 * exchanges per host and keeps idle handles for reuse. It then sets up the easy handle and runs
 * the multi loop until the final answer's headers have arrived. The returned Response owns the
 * Exchange, whose callbacks collect headers and buffer body bytes; Read drives the same loop on
 * demand. Destroying the Response detaches the transfer and returns the handle, freeing the host's
 * place.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace tarvo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Each Client constructor calls this, but curl_global_init runs once per process.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle inside a multi handle of its own. The multi handle owns the
// connection cache, so the connection outlives each exchange and the next
// exchange on this handle to the same host reuses it. Driving the multi
// handle on the calling thread lets a Context wake the wait at any moment.
struct Handle {
  // With at most one cached connection per multi handle, reusing a handle for another host closes
  // its old connection. A null from either init is caught in acquire.
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L); }
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURLM* multi;
  CURL* easy;
  std::string host;  // where its cached connection leads
  // Set when the handle goes back to the idle list. take_expired compares it with idle_timeout.
  Clock::time_point idle_since;
};

// The parts of an address the client uses: the key that groups connections
// and a form for error texts without query or credentials.
struct Address {
  std::string host_key;
  std::string shown;
};

Result<Address> parse_address(const std::string& url) {
  CURLU* u = curl_url();
  Address a;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  if (ok) {
    a.host_key = fmt::format("{}://{}:{}", scheme, host, port);
    char* given_port = nullptr;
    const bool explicit_port = curl_url_get(u, CURLUPART_PORT, &given_port, 0) == CURLUE_OK;
    a.shown = explicit_port ? fmt::format("{}://{}:{}{}", scheme, host, given_port, path)
                            : fmt::format("{}://{}{}", scheme, host, path);
    curl_free(given_port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_url_cleanup(u);
  if (!ok) return Fail("http: invalid address");
  return a;
}


// CR, LF or NUL inside a name or value would split or cut the header line, so any of them makes
// the request invalid.
bool clean_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Loopback addresses never go through a proxy, whatever the environment says.
std::string no_proxy_list() {
  // Only the first non-empty variable is appended, and lower-case no_proxy is checked first.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(var); v && *v) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

struct Client::Pool {
  explicit Pool(Options o) : opt(o) {}

  // A handle for host, after waiting for a free place when the host already
  // has as many exchanges as allowed.
  Result<std::unique_ptr<Handle>> acquire(const Context& ctx, const std::string& host) {
    std::vector<std::unique_ptr<Handle>> expired;
    std::unique_ptr<Handle> h;
    {
      // The callback takes mu before notifying. A context ending between the waiter's predicate
      // check and its sleep therefore cannot be missed. The registration ends with this block,
      // once the wait is over.
      auto wake = ctx.OnDone([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ctx.Done() || active[host] < opt.max_conns_per_host; });
      if (ctx.Done()) return Fail(*ctx.Err());
      // The place is counted before the lock is released. Every later path must call release
      // exactly once: the failure path below does so, and so does the Exchange destructor.
      ++active[host];
      // Expired handles are destroyed when expired goes out of scope at return, outside the lock,
      // which closes their connections.
      take_expired(expired);
      // The most recently used handle that already leads to host, else the
      // one idle longest (its old connection is closed on reuse).
      auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& p) { return p->host == host; });
      if (it != idle.rend()) {
        h = std::move(*it);
        idle.erase(std::next(it).base());
      } else if (!idle.empty()) {
        h = std::move(idle.front());
        idle.erase(idle.begin());
      }
    }
    if (!h) h = std::make_unique<Handle>();
    // curl_multi_init or curl_easy_init can return null. The place taken above is given back
    // before failing.
    if (!h->multi || !h->easy) {
      release(nullptr, host);
      return Fail("http: cannot create a transfer");
    }
    return h;
  }

  // Gives the handle back (null: nothing to keep) and frees host's place.
  void release(std::unique_ptr<Handle> h, const std::string& host) {
    std::vector<std::unique_ptr<Handle>> drop;
    {
      std::lock_guard lock(mu);
      // The entry is erased at zero, so the map holds only hosts with exchanges in progress.
      if (--active[host] == 0) active.erase(host);
      cv.notify_all();
      take_expired(drop);
      if (h) {
        const auto same = std::count_if(idle.begin(), idle.end(), [&](const auto& p) { return p->host == host; });
        // A handle is kept only while both the total and the per-host idle limits have room.
        // Otherwise it joins drop and is closed when drop leaves scope.
        if (idle.size() < opt.max_idle && static_cast<size_t>(same) < opt.max_idle_per_host) {
          h->host = host;
          h->idle_since = Clock::now();
          idle.push_back(std::move(h));
        } else {
          drop.push_back(std::move(h));
        }
      }
    }
    // Handles (and their connections) are closed outside the lock.
  }

  void take_expired(std::vector<std::unique_ptr<Handle>>& out) {
    const auto cutoff = Clock::now() - opt.idle_timeout;
    // stable_partition keeps the unexpired handles in least-recently-used order. The expired ones
    // move to out.
    auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& p) { return p->idle_since > cutoff; });
    std::move(keep, idle.end(), std::back_inserter(out));
    idle.erase(keep, idle.end());
  }

  const Options opt;
  // Built once per pool from the environment at construction.
  const std::string no_proxy = no_proxy_list();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Handle>> idle;  // least recently used first
  std::map<std::string, size_t> active;
};

// State of one transfer, shared by the libcurl callbacks and Response. It is heap-allocated and
// never moved, because the callbacks receive its address as a raw pointer.
struct Response::Exchange {
  Exchange(Client::Pool& p, std::unique_ptr<Handle> handle, Address addr, Context c)
      : pool(p), h(std::move(handle)), address(std::move(addr)), ctx(std::move(c)) {
    errbuf[0] = '\0';
  }

  ~Exchange() {
    wake.reset();  // the wake-up no longer touches the multi handle
    if (added) curl_multi_remove_handle(h->multi, h->easy);
    curl_slist_free_all(header_list);
    // The handle goes back only after it is detached from the multi handle, so the next borrower
    // gets a clean handle. release also frees this host's place.
    pool.release(std::move(h), address.host_key);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    static_cast<Exchange*>(self)->header_line(std::string_view(data, size * n));
    // Returning the full size tells libcurl that every byte was taken. Any other value would abort
    // the transfer.
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    // Returning CURL_WRITEFUNCTION_ERROR aborts the transfer as soon as the context has ended.
    if (x->ctx.Done()) return CURL_WRITEFUNC_ERROR;
    x->headers_done = true;  // body bytes belong to the final answer
    x->pending.append(data, size * n);
    return size * n;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return aborts the transfer. This also stops transfers that are stalled and never
    // reach on_write.
    return static_cast<Exchange*>(self)->ctx.Done() ? 1 : 0;
  }

  void header_line(std::string_view line) {
    if (headers_done) return;  // trailers
    // Each status line begins a new answer (an interim 1xx or a redirect hop), so earlier headers
    // are discarded. The status is up to three digits after the first space: "HTTP/1.1 204 No
    // Content" gives 204 and "HTTP/2 200" gives 200.
    if (line.starts_with("HTTP/")) {
      headers.clear();
      status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos)
        for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + (line[i] - '0');
      return;
    }
    const std::string_view trimmed = trim_space(line);
    if (trimmed.empty()) {
      // The end of one answer's headers: interim answers and redirects that
      // will be followed are not the caller's.
      const bool redirect = follow && status >= 300 && status < 400 && status != 304 &&
                            !std::string_view(header_value("Location")).empty();
      if (status >= 200 && !redirect) headers_done = true;
      return;
    }
    const size_t colon = trimmed.find(':');
    // Lines without a colon are ignored.
    if (colon == std::string_view::npos) return;
    headers.push_back(
        {std::string(trim_space(trimmed.substr(0, colon))), std::string(trim_space(trimmed.substr(colon + 1)))});
  }

  std::string_view header_value(std::string_view name) const { return FindHeader(headers, name).value_or(""); }

  Error failure_text(const std::string& detail) const { return Error(fmt::format("{}: {}", where(), detail)); }

  std::string where() const { return fmt::format("{} {}", method, address.shown); }

  // Ends the exchange now with the Context's error.
  void abandon() {
    // Only the first failure is kept.
    if (!finished) {
      finished = true;
      failure = tarvo::Wrap(*ctx.Err(), where());
    }
  }

  // Drives the transfer on this thread until ready() holds or it ends.
  void run_until(const std::function<bool()>& ready) {
    // Each round performs the transfer, reaps finished messages, then polls for up to 1000 ms. The
    // wake-up registered in Do interrupts the poll when the context ends, so cancellation is not
    // delayed by the full second.
    while (!finished && !ready()) {
      if (ctx.Done()) return abandon();
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc == CURLM_OK) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(h->multi, &left))
          if (m->msg == CURLMSG_DONE) done(m->data.result);
      } else {
        finished = true;
        failure = failure_text(curl_multi_strerror(mc));
      }
      // Checking here, before polling, keeps data that has already arrived from waiting out a
      // poll.
      if (finished || ready()) return;
      mc = curl_multi_poll(h->multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        finished = true;
        failure = failure_text(curl_multi_strerror(mc));
      }
    }
  }

  void done(CURLcode code) {
    finished = true;
    // A context that ended takes precedence over curl's code. The abort callbacks make curl report
    // its own error in that case, and the context's error is the meaningful one.
    if (ctx.Done()) {
      failure = tarvo::Wrap(*ctx.Err(), where());
    } else if (code != CURLE_OK) {
      failure = failure_text(errbuf[0] ? fmt::format("{} ({})", curl_easy_strerror(code), trim_space(errbuf))
                                       : std::string(curl_easy_strerror(code)));
    } else if (!headers_done) {
      headers_done = true;  // an answer without body
    }
  }

  Client::Pool& pool;
  std::unique_ptr<Handle> h;
  Address address;
  Context ctx;
  Context::Registration wake;
  std::string method;
  std::string body;
  bool follow = true;
  curl_slist* header_list = nullptr;
  // libcurl writes its detail text here. The constructor sets the first byte to NUL, so an empty
  // buffer means no detail.
  char errbuf[CURL_ERROR_SIZE];
  bool added = false;

  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  std::string pending;  // body bytes received and not yet read
  // Read offset into pending. Both are reset once everything has been read, so the buffer does not
  // keep growing.
  size_t pending_pos = 0;
  bool finished = false;
  std::optional<Error> failure;
};

Response::Response(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
Response::~Response() = default;

int Response::status() const { return x_->status; }
const std::vector<Header>& Response::headers() const { return x_->headers; }
std::string_view Response::header(std::string_view name) const { return x_->header_value(name); }

// Buffered bytes are returned first. The transfer is driven only until at least one byte is
// buffered or it ends. The result is 0 at the end of the body, or the stored failure once nothing
// is left to read. A context that has ended fails at once, even when bytes are still buffered.
Result<size_t> Response::Read(char* buf, size_t n) {
  Exchange& x = *x_;
  if (x.ctx.Done()) return Fail(tarvo::Wrap(*x.ctx.Err(), x.where()));
  x.run_until([&] { return x.pending_pos < x.pending.size(); });
  if (x.pending_pos < x.pending.size()) {
    const size_t k = std::min(n, x.pending.size() - x.pending_pos);
    std::memcpy(buf, x.pending.data() + x.pending_pos, k);
    x.pending_pos += k;
    if (x.pending_pos == x.pending.size()) {
      x.pending.clear();
      x.pending_pos = 0;
    }
    return k;
  }
  if (x.failure) return Fail(*x.failure);
  return size_t{0};
}

// Reading stops at limit without an error: a 150-byte body with a limit of 100 returns its first
// 100 bytes.
Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : pool_(std::make_unique<Pool>(options)) { global_init(); }

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, const Request& req) {
  auto addr = parse_address(req.url);
  if (!addr) return Fail(addr.error());
  // Headers are checked before a pool place is taken, so a bad request never waits for a place.
  for (const auto& h : req.headers)
    if (h.name.empty() || !clean_header_text(h.name) || !clean_header_text(h.value) ||
        h.name.find(':') != std::string::npos)
      return Fail("http: invalid header in request");

  const std::string host = addr->host_key;
  auto handle = pool_->acquire(ctx, host);
  if (!handle) return Fail(tarvo::Wrap(handle.error(), fmt::format("{} {}", req.method, addr->shown)));
  // The Exchange takes the handle at once. From here, every early return gives the handle and the
  // host's place back through its destructor.
  auto x = std::make_unique<Response::Exchange>(*pool_, std::move(*handle), std::move(*addr), ctx);
  x->method = req.method;
  x->follow = req.follow_redirects;
  x->body = req.body;

  CURL* e = x->h->easy;
  // Clears options left by the previous exchange on this handle. The multi handle's cached
  // connection is kept.
  curl_easy_reset(e);
  const auto& opt = pool_->opt;
  // A request timeout of zero or less falls back to the client's default.
  const auto connect = req.connect_timeout.count() > 0 ? req.connect_timeout : opt.connect_timeout;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Stops libcurl from using signals for timeouts, which it needs when many threads make requests.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opt.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opt.expect_continue_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, pool_->no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Exchange::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Exchange::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, x.get());
  // The transfer-info callback is called only when progress is enabled.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS keeps only a pointer. The body therefore lives in the Exchange, which outlasts
    // the transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, x->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Only the caller's headers go out: libcurl's own defaults for these are
  // switched off unless the caller chose a value.
  for (const auto& h : req.headers)
    x->header_list = curl_slist_append(x->header_list, fmt::format("{}: {}", h.name, h.value).c_str());
  // An entry of "Name:" with no value tells libcurl to drop a header it would otherwise add
  // itself.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!FindHeader(req.headers, name))
      x->header_list = curl_slist_append(x->header_list, fmt::format("{}:", name).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->header_list);

  if (CURLMcode mc = curl_multi_add_handle(x->h->multi, e); mc != CURLM_OK)
    return Fail(x->failure_text(curl_multi_strerror(mc)));
  x->added = true;
  CURLM* multi = x->h->multi;
  // Registered after the transfer is added, so an ending context interrupts curl_multi_poll
  // through curl_multi_wakeup.
  x->wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });

  Response::Exchange& ex = *x;
  // Do returns once the final answer's headers are in. The body is pulled later through Read.
  ex.run_until([&] { return ex.headers_done; });
  // A failure after the headers belongs to reading the body.
  if (!ex.headers_done) return Fail(*ex.failure);
  return std::unique_ptr<Response>(new Response(std::move(x)));
}

Client& DefaultClient() {
  // Built on first use and shared by every caller for the rest of the process.
  static Client client;
  return client;
}

}  // namespace tarvo::net
