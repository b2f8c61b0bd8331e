/*
 * Runs a test's commands inside a served page and collects what the page reports. A call is queued
 * by send, fetched by the page from /next, and its outcome comes back through /out into the slot
 * that reply is waiting on; events take the same way back into a list. The test's threads and the
 * server's callback meet in these lists, all guarded by one mutex, and a condition variable wakes
 * the waiters after each batch.
 */
#include "support/ui_driver.h"

#include <algorithm>

namespace velkor::test {

namespace {

using nlohmann::json;

// Prefix that tells a channel argument from an ordinary string. channel() puts it in front of the
// name and the page cuts it off again, so both sides must use this one constant.
constexpr const char* kChannelMark = "__driver_channel__:";

// Polls /next for calls, runs each through the bridge without waiting for
// the one before, and posts what it saw to /out: replies and events in one
// numbered stream, sent by a single loop so that they arrive in order.
constexpr const char* kDriverPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const names = EVENT_NAMES;
  const CHANNEL_MARK = CHANNEL_MARK_TEXT;
  let seq = 0;
  const outbox = [];
  const push = (record) => { record.seq = ++seq; outbox.push(record); };
  for (const name of names) V.listen(name, e => push({ kind: 'event', name, payload: e.payload }));
  // An argument the test names as a channel becomes one; what comes
  // through it is seen as the event "channel:<name>".
  const withChannels = (args) => {
    const out = {};
    for (const [key, value] of Object.entries(args || {})) {
      out[key] = typeof value === 'string' && value.startsWith(CHANNEL_MARK)
        ? new V.Channel(m => push({ kind: 'event', name: 'channel:' + value.slice(CHANNEL_MARK.length), payload: m }))
        : value;
    }
    return out;
  };
  const run = async (call) => {
    try {
      const value = await V.invoke(call.cmd, withChannels(call.args));
      push({ kind: 'result', id: call.id, ok: true, value: value === undefined ? null : value });
    } catch (e) {
      push({ kind: 'result', id: call.id, ok: false, error: String(e) });
    }
  };
  const pause = (ms) => new Promise(resolve => setTimeout(resolve, ms));
  for (;;) {
    try {
      if (outbox.length) {
        const batch = outbox.splice(0, outbox.length);
        await fetch('/out', { method: 'POST', body: JSON.stringify(batch) });
      }
      const calls = await (await fetch('/next')).json();
      for (const call of calls) run(call);
      if (!calls.length && !outbox.length) await pause(25);
    } catch (e) {
      await pause(100);
    }
  }
})();
</script></body></html>
)html";

}  // namespace

// Fills the two placeholders in the page before serving it. The values are dumped as JSON, which
// is also valid script, so quotes in an event name arrive escaped.
UiDriver::UiDriver(std::vector<std::string> events, int port) {
  std::string page = kDriverPage;
  const std::string slot = "EVENT_NAMES";
  page.replace(page.find(slot), slot.size(), json(events).dump());
  const std::string mark_slot = "CHANNEL_MARK_TEXT";
  page.replace(page.find(mark_slot), mark_slot.size(), json(kChannelMark).dump());
  server_ =
      std::make_unique<PageServer>(port, std::map<std::string, std::string>{{"/index.html", page}},
                                   [this](const Request& r) { return answer(r); });
}

// The server's callback captures this object, so the server is released while the mutex and the
// lists it uses still exist.
UiDriver::~UiDriver() { server_.reset(); }

void UiDriver::give_up_when(std::function<bool()> gave_up) {
  std::lock_guard lock(mutex_);
  gave_up_ = std::move(gave_up);
}

bool UiDriver::page_connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// Handles the page's two endpoints and returns nullopt for other requests. The query is cut off
// first, so "/next?x=1" counts as "/next".
std::optional<HttpReply> UiDriver::answer(const Request& r) {
  const std::string path = r.path.substr(0, r.path.find('?'));
  if (r.method == "GET" && path == "/next") {
    // Each call goes out once, even to a page that loads again.
    json out = json::array();
    std::lock_guard lock(mutex_);
    connected_ = true;
    // delivered_ is a cursor into calls_, which is never shortened because call numbers come from
    // its size. With three calls queued and one delivered, this sends the second and third and
    // leaves the cursor at 3.
    for (; delivered_ < calls_.size(); ++delivered_) out.push_back(calls_[delivered_]);
    return HttpReply{"application/json", out.dump()};
  }
  if (r.method == "POST" && path == "/out") {
    // Parsing without exceptions turns a malformed body into a discarded value. That is no array,
    // so nothing is stored and the page still gets its empty answer.
    json batch = json::parse(r.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      if (batch.is_array()) {
        for (auto& record : batch) {
          if (record.value("kind", "") == "event") {
            events_.push_back(Event{record.value("seq", std::uint64_t{0}), record.value("name", ""),
                                    record["payload"]});
          } else if (record.value("kind", "") == "result") {
            const std::uint64_t id = record.value("id", std::uint64_t{0});
            // Numbers start at 1, so 0 stands for a missing id. The range check keeps a number
            // that send never gave out from indexing past replies_.
            if (id == 0 || id > replies_.size()) continue;
            Reply reply;
            reply.seq = record.value("seq", std::uint64_t{0});
            reply.ok = record.value("ok", false);
            if (reply.ok) {
              reply.value = record["value"];
            } else {
              reply.error = record.value("error", "");
            }
            replies_[id - 1] = std::move(reply);
          }
        }
      }
    }
    // Notified after the lock is released, so a woken thread can take the mutex at once. Waiters
    // for replies and for events share this signal and each rechecks its own condition.
    cv_.notify_all();
    return HttpReply{"text/plain", ""};
  }
  return std::nullopt;
}

nlohmann::json UiDriver::channel(const std::string& name) { return kChannelMark + name; }

// Both lists grow under one lock, which keeps call n at calls_[n - 1] and its reply at replies_[n
// - 1]. The first call gets number 1 and an empty slot 0.
std::uint64_t UiDriver::send(const std::string& command, nlohmann::json args) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = calls_.size() + 1;
  calls_.push_back(json{{"id", id}, {"cmd", command}, {"args", std::move(args)}});
  replies_.emplace_back();
  return id;
}

// Looks for the answer before giving up or checking the time, so one that is already there is
// returned even with a zero limit. The gave_up_ callback runs with mutex_ held and must not call a
// method of this driver that locks it.
std::optional<UiDriver::Reply> UiDriver::reply(std::uint64_t id, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (id >= 1 && id <= replies_.size() && replies_[id - 1]) return replies_[id - 1];
    if (gave_up_ && gave_up_()) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    // Wakes at least every 200 ms, since nothing signals the condition variable when gave_up_
    // turns true.
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

UiDriver::Reply UiDriver::invoke(const std::string& command, nlohmann::json args,
                                 std::chrono::seconds limit) {
  auto answered = reply(send(command, std::move(args)), limit);
  if (!answered) return Reply{false, nullptr, "no reply to " + command};
  return *answered;
}

std::vector<UiDriver::Event> UiDriver::events() const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out = events_;
  // Batches are stored as they arrive, so the order is restored on a copy. Events with equal
  // numbers, possible when a reloaded page counts from 1 again, keep their order of arrival.
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return a.seq < b.seq; });
  return out;
}

// Each pass scans every event so far, so one that came before the call also counts. The match runs
// on a copy without the lock and may use the driver itself. An event that arrives between the scan
// and the wait is found at the latest after the 200 ms timeout.
bool UiDriver::wait_for_event(const std::function<bool(const Event&)>& match,
                              std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const Event& e : events()) {
      if (match(e)) return true;
    }
    {
      std::unique_lock lock(mutex_);
      if (gave_up_ && gave_up_()) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
}

}  // namespace velkor::test
