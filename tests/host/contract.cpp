/*
 * Holds any host that a Subject can make to one table of behaviour: keys, posts, settings,
 * permissions, clocks and commands. A row's function drives the host through the Check it is given
 * and records what went wrong, so one run can report several failures. The small helpers (read,
 * put, walk, create) record failed calls in the same way. CheckRow makes a new host for the row,
 * because many rows expect a store that holds only their own keys. Rows marked for a binding are
 * skipped, and CheckContract turns the outcome into PASS, FAIL and MARK lines.
 */
#include "tests/host/contract.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "json/json.h"

namespace hosttest {
namespace {

using host::AppError;
using host::Post;

// Filled by the settings rows. It has one text and one number field, so that one can be given a
// value of the wrong kind while the other is given a right one.
struct ContractSettings {
  std::string Name;
  std::int64_t Count = 0;
};

}  // namespace
}  // namespace hosttest

// A specialization of a json template cannot be declared inside hosttest, so that namespace is
// closed above and opened again below. It must also stand before the first
// TargetFor<ContractSettings>, which needs it.
template <>
struct json::Record<hosttest::ContractSettings> {
  static constexpr std::string_view name = "ContractSettings";
  static constexpr auto fields =
      std::tuple{json::field("Name", &hosttest::ContractSettings::Name),
                 json::field("Count", &hosttest::ContractSettings::Count)};
};

namespace hosttest {

// Returns the condition so that a caller can stop before using a result that is not there. The
// message is built even when the check passes, which is why callers test a result before they put
// its error into the text.
bool Check::Expect(bool ok, std::string what) {
  if (!ok) failures.push_back(std::move(what));
  return ok;
}

// The first mark for the binding wins; nothing found means the row has to run.
std::optional<std::string_view> Row::MarkFor(std::string_view binding) const {
  for (const Mark& m : marks) {
    if (m.binding == binding) return m.reason;
  }
  return std::nullopt;
}

namespace {

// The quotes tell a stored value that reads "nothing" from no value at all.
std::string show(const std::optional<std::string>& v) {
  return v ? "\"" + *v + "\"" : std::string("nothing");
}

// What a read gives, with an error shown as such.
std::string show(const std::expected<std::optional<std::string>, AppError>& r) {
  return r ? show(*r) : "error " + r.error().Error();
}

// The value under `key`, or std::nullopt with a failure recorded when the read failed.
std::optional<std::string> read(Check& c, std::string_view key) {
  // A failed read and a missing key both return nothing. A comparison with std::nullopt may
  // therefore hold after an error, but the row still fails, since the error was recorded here.
  auto r = c.api.KVGet(key);
  c.Expect(r.has_value(), "KVGet " + std::string(key) + ": " + show(r));
  return r ? *r : std::nullopt;
}

void put(Check& c, std::string_view key, std::string_view value) {
  auto err = c.api.KVSet(key, value);
  c.Expect(!err, "KVSet " + std::string(key) + ": " + (err ? err->Error() : ""));
}

// Every key, walking pages of `perPage`; std::nullopt when a page failed.
std::optional<std::vector<std::string>> walk(Check& c, int perPage) {
  // Only an empty page ends the walk; a page shorter than perPage does not. A host that stops
  // early on a short page would thus be seen as it is.
  std::vector<std::string> all;
  for (int page = 0;; ++page) {
    auto keys = c.api.KVList(page, perPage);
    if (!c.Expect(keys.has_value(), "KVList page " + std::to_string(page) + ": " +
                                        (keys ? "" : keys.error().Error())))
      return std::nullopt;
    if (keys->empty()) return all;
    all.insert(all.end(), keys->begin(), keys->end());
    // Keeps a host that ignores the page number from looping here for good: after pages 0 to 1000,
    // a further page with keys in it counts as a failure.
    if (page > 1000) {
      c.Expect(false, "KVList never ends with an empty page");
      return std::nullopt;
    }
  }
}

// Builds a string of two-byte characters, so that wide(150) is 150 characters but 300 bytes and
// shows which of the two a limit counts.
std::string wide(std::size_t runes) {
  std::string s;
  for (std::size_t i = 0; i < runes; ++i) s += "\xC3\xA9";
  return s;
}

// Id stays empty, because the host gives the post one when it stores it.
Post newPost(std::string_view channel, std::string message) {
  Post p;
  p.UserId = std::string(kReader);
  p.ChannelId = std::string(channel);
  p.Message = std::move(message);
  return p;
}

std::optional<Post> create(Check& c, const Post& p) {
  auto made = c.api.CreatePost(p);
  if (!c.Expect(made.has_value(), "CreatePost: " + (made ? "" : made.error().Error())))
    return std::nullopt;
  return *made;
}

// Keeps a post without properties ("none") apart from one with an empty set ("{}"). Comparing the
// encoded text checks names, values and their kinds at once.
std::string propsText(const Post& p) {
  return p.Props ? json::Marshal(json::Value(*p.Props)) : std::string("none");
}

// --- keys ---------------------------------------------------------------------------------

void setReplaceAndRead(Check& c) {
  // The explicit length matters: without it the string would end at the zero byte and hold just
  // "a". The last byte, 0xff, cannot occur in UTF-8, so a host that treats values as text would
  // show itself.
  const std::string bytes("a\0b\xff", 4);  // values are bytes, not text
  put(c, "k", bytes);
  c.Expect(read(c, "k") == bytes, "a value reads back byte for byte");
  put(c, "k", "second");
  c.Expect(read(c, "k") == "second", "a second KVSet replaces the first");
}

void emptyValueDeletes(Check& c) {
  put(c, "k", "v");
  put(c, "k", "");
  c.Expect(read(c, "k") == std::nullopt, "KVSet of an empty value leaves the key not stored");
  // A read alone could hide an entry stored with an empty value; the listing would still show it.
  auto keys = walk(c, 10);
  c.Expect(keys && keys->empty(), "KVList lists no key set to an empty value");
  put(c, "never", "");
  c.Expect(read(c, "never") == std::nullopt, "an empty value over nothing stores nothing");
}

void missingKey(Check& c) {
  c.Expect(read(c, "absent") == std::nullopt, "a key not stored reads as nothing, no error");
  auto err = c.api.KVDelete("absent");
  c.Expect(!err, "KVDelete of a key not stored is no error: " + (err ? err->Error() : ""));
  put(c, "k", "v");
  err = c.api.KVDelete("k");
  c.Expect(!err && read(c, "k") == std::nullopt, "KVDelete removes a stored key");
}

void keyLengths(Check& c) {
  struct Case {
    const char* what;
    std::string key;
    bool taken;
  };
  // The limit is 150 characters, not bytes: 300 bytes in 150 characters pass, and one more ASCII
  // letter makes 151 and is refused. The empty key is refused as well.
  const std::vector<Case> cases = {
      {"150 ASCII characters", std::string(host::kMaxKVKeyLength, 'k'), true},
      {"150 two-byte characters", wide(host::kMaxKVKeyLength), true},
      {"151 ASCII characters", std::string(host::kMaxKVKeyLength + 1, 'k'), false},
      {"151 characters, 301 bytes", wide(host::kMaxKVKeyLength) + "k", false},
      {"empty", "", false},
  };
  for (const Case& k : cases) {
    const std::string what = std::string(k.what) + ": ";
    auto err = c.api.KVSet(k.key, "v");
    if (k.taken) {
      // A key that was taken is deleted again after the read, because the last check of this row
      // expects an empty listing.
      c.Expect(!err, what + "KVSet takes it");
      c.Expect(read(c, k.key) == "v", what + "it reads back");
      (void)c.api.KVDelete(k.key);
      continue;
    }
    c.Expect(err.has_value(), what + "KVSet refuses it with an AppError");
    // The other ways to write are tried too, as a host may check the key separately in each of
    // them.
    auto expiry = c.api.KVSetWithExpiry(k.key, "v", 60);
    c.Expect(expiry.has_value(), what + "KVSetWithExpiry refuses it with an AppError");
    auto cas = c.api.KVCompareAndSet(k.key, std::nullopt, "v");
    c.Expect(!cas.has_value(), what + "KVCompareAndSet refuses it with an AppError");
    // This call would change nothing, so a host could answer it without looking at the key. The
    // refusal has to come first.
    auto casNothing = c.api.KVCompareAndSet(k.key, std::nullopt, "");
    c.Expect(!casNothing.has_value(),
             what + "KVCompareAndSet of nothing over nothing refuses it with an AppError");
    // Stored by none of them: a read answers nothing or refuses the key, and no listing has it.
    auto got = c.api.KVGet(k.key);
    // Both an error and an empty answer are accepted for the read; only a value would mean that a
    // refused write was stored.
    c.Expect(!got || !*got, what + "KVGet after the refusals: " + show(got));
    auto cad = c.api.KVCompareAndDelete(k.key, "v");
    c.Expect(!cad || !*cad, what + "KVCompareAndDelete never matches it");
  }
  auto keys = walk(c, 10);
  c.Expect(keys && keys->empty(), "a refused key is never listed");
}

void getMany(Check& c) {
  put(c, "a", "va");
  put(c, "b", "vb");
  // "a" is asked for twice and "missing" stands between stored keys, so a host that merges repeats
  // or leaves out absent keys gives the wrong count or order.
  auto got = c.api.KVGetMany({"a", "missing", "b", "a"});
  std::vector<std::optional<std::string>> values;
  bool ok = got.size() == 4;
  for (const auto& r : got) {
    // An error turns into an empty value in the list below and would look like a missing key, so
    // errors are tracked on their own.
    ok = ok && r.has_value();
    values.push_back(r ? *r : std::nullopt);
  }
  c.Expect(ok && values == std::vector<std::optional<std::string>>{"va", std::nullopt, "vb", "va"},
           "KVGetMany answers as KVGet does, key by key, in their order");
  c.Expect(c.api.KVGetMany({}).empty(), "KVGetMany of no keys answers nothing");
}

// --- compare-and-set ------------------------------------------------------------------------

void compareAndSet(Check& c) {
  const auto& cases = CompareAndSetCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CompareAndSetCase& k = cases[i];
    // A key per case keeps what one case leaves behind from being the next one's stored value.
    const std::string key = "cas" + std::to_string(i);
    if (k.stored) put(c, key, *k.stored);
    // A case without a new value is a delete, which takes a plain old value. Each delete case in
    // the table must therefore have one, or this dereference has nothing to read.
    auto r =
        k.next ? c.api.KVCompareAndSet(key, k.old, *k.next) : c.api.KVCompareAndDelete(key, *k.old);
    if (!c.Expect(r.has_value(), k.name + ": " + (r ? "" : r.error().Error()))) continue;
    c.Expect(*r == k.changed, k.name + ": answered " + (*r ? "true" : "false"));
    auto after = read(c, key);
    // The stored value is checked apart from the answer: a host could say false and still write,
    // or say true and leave the old value.
    c.Expect(after == k.after, k.name + ": holds " + show(after));
  }
}

// Compare-and-set is atomic: of writers racing to move one counter on, each step is won once.
void compareAndSetUnderThreads(Check& c) {
  constexpr int kThreads = 4, kSteps = 25;
  // Far more tries than steps: a host whose every set is refused must not hang the check.
  constexpr int kTries = 100 * kThreads * kSteps;
  // The threads only count here and leave Check alone, since its list of failures has no lock. The
  // verdict is recorded after they are joined.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      int won = 0;
      for (int i = 0; i < kTries && won < kSteps; ++i) {
        // An absent counter leaves n at 0, so the first winning set goes from nothing to "1". Text
        // that does not parse ends the thread short of its steps, which counts as failed.
        auto cur = c.api.KVGet("counter");
        int n = 0;
        if (cur && *cur &&
            std::from_chars((*cur)->data(), (*cur)->data() + (*cur)->size(), n).ec != std::errc{})
          break;
        // The value just read is passed on as the old one, absent or not, so the set succeeds only
        // if no other thread moved the counter in between. A false answer means a lost race and
        // leads to a new read; an error ends the thread.
        auto r = cur ? c.api.KVCompareAndSet("counter", *cur, std::to_string(n + 1))
                     : std::expected<bool, AppError>(std::unexpected(cur.error()));
        if (!r) break;
        if (*r) ++won;
      }
      if (won < kSteps) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  c.Expect(failed == 0, "every writer made its steps, with no call failing");
  // 4 threads with 25 wins each must leave 100. If two threads both won the step from 7 to 8, the
  // end value would fall short.
  c.Expect(read(c, "counter") == std::to_string(kThreads * kSteps), "every step won exactly once");
}

// --- expiry -----------------------------------------------------------------------------------

void expiringValues(Check& c) {
  // A lifetime of 60 seconds is far longer than this check takes, so the value cannot run out
  // between the steps.
  auto err = c.api.KVSetWithExpiry("beat", "1", 60);
  c.Expect(!err, "KVSetWithExpiry stores: " + (err ? err->Error() : ""));
  c.Expect(read(c, "beat") == "1", "KVGet sees an expiring value");
  auto many = c.api.KVGetMany({"beat"});
  c.Expect(many.size() == 1 && many[0] && *many[0] == "1", "KVGetMany sees it too");
  put(c, "beat", "2");
  // KVGet must give the new value although the first one still had time left; the kind of write
  // makes no difference.
  c.Expect(read(c, "beat") == "2", "a plain KVSet replaces it");
  (void)c.api.KVSetWithExpiry("beat", "3", 60);
  err = c.api.KVDelete("beat");
  c.Expect(!err && read(c, "beat") == std::nullopt, "KVDelete removes it");
}

void expiryRefusesBadInput(Check& c) {
  put(c, "kept", "old");
  // Each bad pair, an empty value, zero seconds and negative seconds, is tried on a key without a
  // value and on one that has one. The reads after the loop then show that neither was touched.
  for (auto [value, seconds] : {std::pair{"", 30}, std::pair{"v", 0}, std::pair{"v", -5}}) {
    const std::string what =
        "value \"" + std::string(value) + "\" for " + std::to_string(seconds) + "s: ";
    c.Expect(c.api.KVSetWithExpiry("fresh", value, seconds).has_value(), what + "refused");
    c.Expect(c.api.KVSetWithExpiry("kept", value, seconds).has_value(), what + "refused");
  }
  c.Expect(read(c, "fresh") == std::nullopt, "a refused expiry stores nothing");
  c.Expect(read(c, "kept") == "old", "a refused expiry leaves the earlier value");
}

void expiryRunsOut(Check& c) {
  auto err = c.api.KVSetWithExpiry("beat", "1", 1);
  c.Expect(!err, "KVSetWithExpiry stores: " + (err ? err->Error() : ""));
  // The store may measure the second from its own clock: allow it a second more.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Starts with a value so that the loop runs at least once. It ends at the first read that finds
  // nothing, and a host that keeps the key fails when the deadline passes.
  std::optional<std::string> got = "1";
  while (got && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = read(c, "beat");
  }
  c.Expect(got == std::nullopt, "the key reads as not stored once its time ran out");
}

// --- listing ----------------------------------------------------------------------------------

void listPages(Check& c) {
  std::set<std::string> stored;
  for (int i = 0; i < 7; ++i) {
    stored.insert("k" + std::to_string(i));
    put(c, "k" + std::to_string(i), "v");
  }
  std::vector<std::size_t> sizes;
  std::vector<std::string> first;
  // Asks for two pages beyond the last key: the listing must stay empty there and not start over.
  for (int page = 0; page < 5; ++page) {
    auto keys = c.api.KVList(page, 3);
    if (!c.Expect(keys.has_value(), "KVList: " + (keys ? "" : keys.error().Error()))) return;
    sizes.push_back(keys->size());
    first.insert(first.end(), keys->begin(), keys->end());
  }
  c.Expect(sizes == std::vector<std::size_t>{3, 3, 1, 0, 0},
           "pages of 3 over 7 keys hold 3, 3, 1, then none");
  // The set alone would hide a key listed twice, so the count is compared as well.
  c.Expect(std::set<std::string>(first.begin(), first.end()) == stored && first.size() == 7,
           "a walk while no key changes sees each key once");
  auto again = walk(c, 3);
  c.Expect(again == first, "a second walk lists them in the same order");
  auto whole = c.api.KVList(0, 100);
  c.Expect(whole && *whole == first, "one large page lists them in that order too");
  // Changes the value of a key in the middle of the order; a host that lists by time of writing
  // would move it to the end.
  put(c, first[2], "changed");
  c.Expect(walk(c, 3) == first, "replacing a value keeps the order");
}

// Pages are cut by offset over the keys stored when each is read: a key removed before a later
// page's position moves the keys after it forward, so the walk misses one stored throughout; a
// key stored there moves them back, so the walk sees one twice.
void pagesShift(Check& c) {
  for (int i = 0; i < 6; ++i) put(c, "k" + std::to_string(i), "v");
  auto order = walk(c, 10);
  if (!order || !c.Expect(order->size() == 6, "six keys listed")) return;
  // The end is cut to the size of the list, but the start is not, so callers must pass a start
  // within it.
  const auto slice = [](const std::vector<std::string>& v, std::size_t from, std::size_t to) {
    return std::vector<std::string>(v.begin() + from, v.begin() + std::min(to, v.size()));
  };

  // With keys 0 to 5 in listed order, page 0 holds 0, 1 and 2. Once key 0 is gone the list is 1 to
  // 5, and page 1, from offset 3, holds keys 4 and 5. Key 3 has moved into page 0, which was
  // already read.
  auto page0 = c.api.KVList(0, 3);
  (void)c.api.KVDelete((*order)[0]);
  auto page1 = c.api.KVList(1, 3);
  c.Expect(page0 && *page0 == slice(*order, 0, 3), "page 0 before the removal");
  c.Expect(
      page1 && *page1 == slice(*order, 4, 6),
      "page 1 after removing a key of page 0 starts one key later: " + (*order)[3] + " is missed");
  // Brings the store back to six keys for the second half.
  put(c, (*order)[0], "v");

  // Where a new key lists is the host's order; "0" comes first in byte order.
  put(c, "0", "v");
  // The order with the new key in place is learned first, then the key is removed, so that the
  // walk below can begin without it.
  auto grown = walk(c, 10);
  (void)c.api.KVDelete("0");
  if (!grown || !c.Expect(grown->size() == 7, "seven keys listed")) return;
  const auto at = std::find(grown->begin(), grown->end(), "0") - grown->begin();
  page0 = c.api.KVList(0, 3);
  // Stored between the two page reads, which is the moment this half is about. Page 1 must then
  // match entries 3 to 5 of the seven-key order.
  put(c, "0", "v");
  page1 = c.api.KVList(1, 3);
  c.Expect(page1 && *page1 == slice(*grown, 3, 6),
           "page 1 after storing a key is cut from the keys stored then");
  // If "0" lists first, page 0 was k0, k1, k2 and page 1 begins with k2 again, pushed back by one.
  // If it lists at position 3 or later, the first three keys do not move and no repeat is due.
  if (at < 3)
    c.Expect(page0 && page1 && !page1->empty() && page0->back() == page1->front(),
             "a key stored before page 1's position makes the walk see one key twice");
}

// A listing is no snapshot, and no cache either: a read after it sees every write since, however
// the host read the listed values.
void readsAfterAListing(Check& c) {
  for (const char* k : {"k0", "k1", "k2", "k3"}) put(c, k, "old");
  struct Case {
    const char* what;
    // The write is kept as a function so that it runs inside the loop, after the listing made for
    // its case and not while the table is built.
    std::function<void()> write;
    const char* key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"KVSet", [&] { put(c, "k1", "new"); }, "k1", "new"},
      {"KVDelete", [&] { (void)c.api.KVDelete("k2"); }, "k2", std::nullopt},
      {"KVCompareAndSet", [&] { (void)c.api.KVCompareAndSet("k3", "old", "swapped"); }, "k3",
       "swapped"},
      {"KVCompareAndDelete", [&] { (void)c.api.KVCompareAndDelete("k0", "old"); }, "k0",
       std::nullopt},
      {"KVSetWithExpiry", [&] { (void)c.api.KVSetWithExpiry("k1", "beat", 60); }, "k1", "beat"},
  };
  for (const Case& k : cases) {
    // Lists anew before each write, giving a host that keeps listed values the chance to answer
    // the next read with an old one.
    auto keys = c.api.KVList(0, 10);
    c.Expect(keys.has_value(), std::string(k.what) + ": KVList");
    k.write();
    c.Expect(read(c, k.key) == k.want,
             std::string(k.what) + " after a listing: a read sees what it wrote");
  }
}

// --- posts ------------------------------------------------------------------------------------

void createAndGetPost(Check& c) {
  Post p = newPost(kChannel, "hello");
  p.AddProp("n", 1);
  auto made = create(c, p);
  if (!made) return;
  // The host must set both fields itself, since the post was sent without them.
  c.Expect(!made->Id.empty() && made->CreateAt > 0, "the stored post has an Id and a CreateAt");
  c.Expect(
      made->Message == "hello" && made->ChannelId == kChannel && propsText(*made) == R"({"n":1})",
      "the stored post keeps the message, channel and properties: " + propsText(*made));
  auto got = c.api.GetPost(made->Id);
  if (!c.Expect(got.has_value(), "GetPost: " + (got ? "" : got.error().Error()))) return;
  c.Expect(got->Id == made->Id && got->Message == "hello" && got->CreateAt == made->CreateAt &&
               propsText(*got) == R"({"n":1})",
           "GetPost answers the post as stored");
}

void missingPost(Check& c) {
  const std::string id = "contractnopost000000000001";
  auto got = c.api.GetPost(id);
  c.Expect(!got && got.error().StatusCode == 404,
           "GetPost of a post not stored is an AppError with StatusCode 404");
  // The post carries the unknown Id, so a host that inserts when it finds nothing to update would
  // create it. The read afterwards catches that.
  Post ghost = newPost(kChannel, "ghost");
  ghost.Id = id;
  auto updated = c.api.UpdatePost(ghost);
  c.Expect(!updated.has_value(), "UpdatePost of a post not stored is an AppError");
  got = c.api.GetPost(id);
  c.Expect(!got && got.error().StatusCode == 404, "and stores nothing");
}

void updatePostKeeps(Check& c) {
  Post p = newPost(kChannel, "first");
  p.RootId = "";
  p.AddProp("a", 1);
  p.AddProp("b", "x");
  auto made = create(c, p);
  if (!made) return;
  auto got = c.api.GetPost(made->Id);
  if (!c.Expect(got.has_value(), "GetPost")) return;
  // Starts from the post as read, as a plugin would, then changes the message, drops one property
  // and adds another. What the update answers must be exactly that, with "b" gone and not merged
  // back.
  Post change = *got;
  change.Message = "second";
  change.Props->erase("b");
  change.AddProp("c", true);
  auto updated = c.api.UpdatePost(change);
  if (!c.Expect(updated.has_value(), "UpdatePost: " + (updated ? "" : updated.error().Error())))
    return;
  c.Expect(
      updated->Message == "second" && propsText(*updated) == R"({"a":1,"c":true})",
      "the caller's message and properties, a property left out removed: " + propsText(*updated));
  // UpdateAt may be equal, as two writes can fall into the same millisecond.
  c.Expect(updated->Id == made->Id && updated->ChannelId == kChannel &&
               updated->CreateAt == made->CreateAt && updated->UpdateAt >= made->UpdateAt,
           "the Id, channel and CreateAt stay; UpdateAt does not go back");
  auto reread = c.api.GetPost(made->Id);
  c.Expect(reread && reread->Message == "second" && propsText(*reread) == R"({"a":1,"c":true})",
           "GetPost answers the update");

  // A second write from the post the update answered, with no GetPost between.
  Post again = *updated;
  again.Message = "third";
  auto twice = c.api.UpdatePost(again);
  c.Expect(twice && twice->Message == "third" && propsText(*twice) == R"({"a":1,"c":true})",
           "an update from what the last update answered keeps the properties");

  // Every property left out: none is left.
  auto bare = c.api.GetPost(made->Id);
  if (!c.Expect(bare.has_value(), "GetPost")) return;
  bare->Props.reset();
  auto cleared = c.api.UpdatePost(*bare);
  auto after = c.api.GetPost(made->Id);
  // No property set and an empty one both count as cleared. The message must still be "third", so
  // the update may not wipe the rest of the post.
  c.Expect(cleared && after && after->Message == "third" &&
               (propsText(*after) == "none" || propsText(*after) == "{}"),
           "an update without properties removes them all: " +
               (after ? propsText(*after) : std::string("GetPost failed")));
}

void channelPosts(Check& c) {
  // Uses a channel of its own, so the pages hold just the three posts made here.
  const std::string channel = "contractpages0000000000001";
  std::vector<std::string> newestFirst;
  for (int i = 0; i < 3; ++i) {
    auto made = create(c, newPost(channel, "p" + std::to_string(i)));
    if (!made) return;
    // Inserting at the front turns the order of creation into the expected answer, p2, p1, p0. A
    // fourth post, made in another channel, must not appear in it.
    newestFirst.insert(newestFirst.begin(), made->Id);
  }
  (void)create(c, newPost(kChannel, "elsewhere"));
  // A failed call is recorded and gives an empty list; the checks on empty pages below may then
  // pass, but the row does not.
  auto ids = [&](int page, int perPage) {
    std::vector<std::string> out;
    auto posts = c.api.GetPostsForChannel(channel, page, perPage);
    c.Expect(posts.has_value(), "GetPostsForChannel: " + (posts ? "" : posts.error().Error()));
    if (posts) {
      for (const Post& p : *posts) out.push_back(p.Id);
    }
    return out;
  };
  c.Expect(ids(0, 10) == newestFirst, "one page holds the channel's posts, newest first");
  c.Expect(ids(0, 2) == std::vector<std::string>(newestFirst.begin(), newestFirst.begin() + 2) &&
               ids(1, 2) == std::vector<std::string>{newestFirst[2]} && ids(2, 2).empty(),
           "pages of 2 hold 2, 1, then none");
  auto unknown = c.api.GetPostsForChannel(kUnknownChannel, 0, 10);
  c.Expect(unknown && unknown->empty(), "a channel the host does not know has no posts");
  // A negative page and a page size of zero must be refused, not answered with an empty list,
  // which would look like the end of a walk.
  for (auto [page, perPage] : {std::pair{-1, 10}, std::pair{0, 0}}) {
    auto bad = c.api.GetPostsForChannel(channel, page, perPage);
    c.Expect(!bad && bad.error().StatusCode == 400, "page " + std::to_string(page) + ", perPage " +
                                                        std::to_string(perPage) +
                                                        ": an AppError with StatusCode 400");
  }
}

// --- settings, permissions, clocks, commands, the switch --------------------------------------

void settingsLoad(Check& c) {
  // A subject that cannot change its settings must already serve the starting ones, as the checks
  // below expect the same values either way.
  if (c.subject.setSettings)
    c.Expect(c.subject.setSettings(kStartSettings), "the test serves the settings");
  ContractSettings s;
  // A seed other than zero shows that the field was left alone and not reset.
  s.Count = 7;
  json::TargetFor<ContractSettings> target(s);
  auto err = c.api.LoadPluginConfiguration(target);
  c.Expect(!err, "a value of the wrong kind is no failure: " + (err ? err->Error() : ""));
  c.Expect(s.Name == "n", "a value of the right kind fills its field");
  c.Expect(s.Count == 7, "a value of the wrong kind leaves its field as it was");
  if (!c.subject.setSettings) return;
  c.Expect(c.subject.setSettings(R"({"name":"m","COUNT":3})"), "the test serves new settings");
  // Loads through the same target, so the values of the first load have to be replaced. The names
  // "name" and "COUNT" differ from the fields only in case.
  err = c.api.LoadPluginConfiguration(target);
  c.Expect(!err && s.Name == "m" && s.Count == 3,
           "a load reads the settings in force, names matched without regard to case");
}

void settingsNotJson(Check& c) {
  // Unlike the row before, this one fails when the subject cannot set its settings, so such a
  // binding needs a mark in the table.
  if (!c.Expect(static_cast<bool>(c.subject.setSettings), "the test can serve settings")) return;
  c.Expect(c.subject.setSettings("{"), "the test serves settings that are not JSON");
  ContractSettings s;
  s.Name = "kept";
  json::TargetFor<ContractSettings> target(s);
  auto err = c.api.LoadPluginConfiguration(target);
  c.Expect(err.has_value(), "settings that are not JSON are an AppError");
  c.Expect(s.Name == "kept", "and fill nothing");
}

void permissions(Check& c) {
  const auto read = host::Permission::ReadChannel;
  struct Case {
    std::string_view user, channel;
    bool held;
  };
  // The reader is allowed only where the subject has users; the other three cases must be refused
  // on any host. A refusal is an answer of false, not an error, which the loop checks first.
  const std::vector<Case> cases = {
      {kReader, kChannel, c.subject.users},
      {kStranger, kChannel, false},
      {kReader, kUnknownChannel, false},
      {"", kChannel, false},
  };
  for (const Case& k : cases) {
    auto r = c.api.HasPermissionToChannel(k.user, k.channel, read);
    const std::string what = "user \"" + std::string(k.user) + "\" in " + std::string(k.channel);
    if (!c.Expect(r.has_value(), what + ": " + (r ? "" : r.error().Error()))) continue;
    c.Expect(*r == k.held, what + (k.held ? ": may read" : ": may not read"));
  }
}

void systemPermission(Check& c) {
  const auto manage = host::Permission::ManageSystem;
  std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kReader), false}, {std::string(kStranger), false}, {"", false}};
  // A subject without an administrator is checked for refusals only.
  if (!c.subject.admin.empty()) cases.emplace_back(c.subject.admin, true);
  for (const auto& [user, held] : cases) {
    auto r = c.api.HasPermissionTo(user, manage);
    const std::string what = "user \"" + user + "\"";
    if (!c.Expect(r.has_value(), what + ": " + (r ? "" : r.error().Error()))) continue;
    c.Expect(*r == held, what + (held ? ": manages the system" : ": does not manage the system"));
  }
}

void channels(Check& c) {
  struct Case {
    std::string_view id, type;
  };
  // The type is compared as well as the id: "O" for the open channel and "D" for the direct one.
  for (const Case& k : {Case{kChannel, "O"}, Case{kDirect, "D"}}) {
    auto ch = c.api.GetChannel(k.id);
    if (!c.Expect(ch.has_value(), std::string(k.id) + ": " + (ch ? "" : ch.error().Error())))
      continue;
    c.Expect(ch->Id == k.id && ch->Type == k.type,
             std::string(k.id) + ": of type " + std::string(k.type) + ", got " + ch->Type);
  }
  auto unknown = c.api.GetChannel(kUnknownChannel);
  c.Expect(!unknown && unknown.error().StatusCode == 404,
           "a channel the host does not know is an AppError with StatusCode 404");
}

void botMembership(Check& c) {
  struct Case {
    std::string_view id;
    bool member;
  };
  // An unknown channel is answered here with false, where GetChannel gives a 404 error.
  for (const Case& k : {Case{kChannel, true}, Case{kDirect, false}, Case{kUnknownChannel, false}}) {
    auto r = c.api.BotIsChannelMember(k.id);
    const std::string what(k.id);
    if (!c.Expect(r.has_value(), what + ": " + (r ? "" : r.error().Error()))) continue;
    c.Expect(*r == k.member, what + (k.member ? ": the bot is a member" : ": the bot is not"));
  }
}

void monotonicClock(Check& c) {
  // Equal readings are fine, since many calls fit into one millisecond; only a step back fails,
  // and the first one ends the check to avoid a flood of messages.
  std::int64_t last = c.api.NowMs();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = c.api.NowMs();
    if (!c.Expect(now >= last,
                  "NowMs went back from " + std::to_string(last) + " to " + std::to_string(now)))
      return;
    last = now;
  }
}

void wallClock(Check& c) {
  using namespace std::chrono;
  // The host's reading must lie between two taken here, cut to milliseconds in the same way. No
  // tolerance is needed as long as nobody sets the machine's clock in between.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t wall = c.api.WallClockMs();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  c.Expect(before <= wall && wall <= after, "WallClockMs reads the machine's time of day");
}

void commands(Check& c) {
  host::Command cmd;
  cmd.Trigger = "contract";
  cmd.DisplayName = "Contract";
  // All four calls are made before looking at what the subject supports, because both kinds of
  // host must answer them: one with success, the other with 501 each time.
  auto first = c.api.RegisterCommand(cmd);
  cmd.DisplayName = "Contract again";
  auto again = c.api.RegisterCommand(cmd);
  auto gone = c.api.UnregisterCommand("contract");
  auto never = c.api.UnregisterCommand("nevermade");
  if (c.subject.commands) {
    c.Expect(!first && !again, "registering a trigger, and again over it, succeeds");
    c.Expect(!gone, "a registered trigger is withdrawn");
    c.Expect(!never, "withdrawing a trigger never registered is no error");
    return;
  }
  for (const auto* err : {&first, &again, &gone, &never}) {
    c.Expect(err->has_value() && (*err)->StatusCode == 501,
             "a host without slash commands answers StatusCode 501");
  }
}

void pluginEnabled(Check& c) {
  // Both parts are needed: the call must succeed and its answer must be true, since an error alone
  // says nothing about the switch.
  auto on = c.api.PluginEnabled();
  c.Expect(on && *on, "a running plugin that nobody disabled reads as enabled");
}

// Pairs a name for the report with the function to run and the bindings excused from it, each with
// its reason. A new check has no effect until it is listed here, and the report follows this
// order. A mark's binding must equal the subject's name exactly, or the row runs.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"SetReplaceAndRead", setReplaceAndRead, {}},
      {"EmptyValueDeletes", emptyValueDeletes, {}},
      {"MissingKeyIsNoError", missingKey, {}},
      {"RefusedKeysStoreNothing", keyLengths, {}},
      {"GetManyKeepsTheOrder", getMany, {}},
      {"CompareAndSetAndDelete", compareAndSet, {}},
      {"CompareAndSetIsAtomic", compareAndSetUnderThreads, {}},
      {"ExpiringValuesReadAndGo", expiringValues, {}},
      {"ExpiryRefusesBadInput", expiryRefusesBadInput, {}},
      {"ExpiryRunsOut",
       expiryRunsOut,
       {{"memory", "keys run out only when the test says so (Erase), never by the clock"}}},
      {"ListPagesStableEndingEmpty", listPages, {}},
      {"ListPagesShiftUnderAWalk", pagesShift, {}},
      {"ReadsAfterAListingSeeLaterWrites", readsAfterAListing, {}},
      {"CreateAndGetPost", createAndGetPost, {}},
      {"MissingPostIsNotFound", missingPost, {}},
      {"UpdatePostKeepsWhatTheCallerLeft", updatePostKeeps, {}},
      {"ChannelPostsNewestFirst", channelPosts, {}},
      {"SettingsLoadByTheReadingRules", settingsLoad, {}},
      {"SettingsNotJsonFail",
       settingsNotJson,
       {{"standalone",
         "a settings file that is not one JSON object is refused when read, and the previous "
         "settings stay"},
        {"mattermost",
         "the server holds the settings as a JSON object and hands them over encoded, never as "
         "text"}}},
      {"PermissionToChannel", permissions, {}},
      {"PermissionAcrossTheSystem", systemPermission, {}},
      {"ChannelsByIdAndType",
       channels,
       {{"standalone", "channels are whatever ids agents name: every one is known, and open"}}},
      {"BotMembership", botMembership, {{"standalone", "the bot is in every channel here"}}},
      {"MonotonicClockNeverGoesBack", monotonicClock, {}},
      {"WallClockIsTheTimeOfDay",
       wallClock,
       {{"memory", "its wall clock is the test's, moved only by SetWallClock"}}},
      {"CommandsOrNotImplemented", commands, {}},
      {"PluginEnabledWhileRunning", pluginEnabled, {}},
  };
  return table;
}

}  // namespace

// Gives other files the table, while rows() itself stays private to this one.
const std::vector<Row>& ContractRows() {
  return rows();
}

std::vector<std::string> CheckRow(const Row& row, const Subject& subject) {
  // A marked row returns an empty list, just as a passed one does. A caller that has to tell them
  // apart must ask MarkFor first, as CheckContract does.
  if (row.MarkFor(subject.name)) return {};
  // The host is made here and not shared between rows, so rows can reuse names such as "k" and
  // count the keys they find.
  Check c{subject, subject.fresh(), {}};
  row.run(c);
  // The list is a member of a local object, so a plain return would copy it.
  return std::move(c.failures);
}

// Runs the whole table and returns the report as text. Marked rows are listed with their reason,
// so what a binding leaves out stays visible.
std::string CheckContract(const Subject& subject) {
  std::string out;
  for (const Row& row : ContractRows()) {
    if (auto why = row.MarkFor(subject.name)) {
      out += "MARK " + std::string(row.name) + ": " + std::string(*why) + "\n";
      continue;
    }
    auto failures = CheckRow(row, subject);
    if (failures.empty()) out += "PASS " + std::string(row.name) + "\n";
    // A failed row gives one line for each recorded failure and no PASS line, so the number of
    // FAIL lines can exceed the number of failed rows.
    for (const std::string& f : failures) out += "FAIL " + std::string(row.name) + ": " + f + "\n";
  }
  return out;
}

}  // namespace hosttest
