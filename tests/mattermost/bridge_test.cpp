// The C++ side of the Mattermost boundary, driven from a stand-in for the Go side so it runs
// under the sanitizers: what each host operation sends and how it reads every kind of answer,
// and how requests, bodies, writers and hook results cross.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fiber.h"
#include "base/group_commit.h"
#include "host/hooks.h"
#include "host/mattermost/bridge.h"
#include "host/mattermost/fields.h"
#include "host/mattermost/host_api.h"
#include "json/json.h"
#include "tests/host/scripted_hooks.h"

using host::mattermost::FieldReader;
using host::mattermost::FieldWriter;

namespace {

// --- the stand-in Go side ------------------------------------------------------------------

struct ApiCall {
  // One recorded host operation, with its packed input already split into fields so that tests can
  // compare plain strings.
  int op;
  std::vector<std::string> fields;
  bool direct = false;  // a call from C into Go rather than a step of a request
};

// State shared by the tests and the pbgo_ functions below. mu guards the members because requests
// may run on several threads at once. The object outlives a single test, so an answer, a body or a
// readied count stays until something replaces it; a test that depends on one sets it first.
struct FakeGo {
  std::mutex mu;
  std::vector<ApiCall> calls;
  // Answers the next call: result code and the field list handed back.
  std::function<std::pair<int, std::string>(const ApiCall&)> answer = [](const ApiCall&) {
    return std::pair<int, std::string>{PB_OK, {}};
  };

  // One request's body and how far it has been read. With failAt at npos the failure is out of
  // reach, and it also drops out of the minimum that bodyRead takes.
  struct Http {
    std::string body;
    std::size_t pos = 0;
    std::size_t failAt = std::string::npos;  // body read fails once this many bytes went out
  };
  std::map<std::uintptr_t, Http> http;
  std::map<std::uintptr_t, int> readied;  // pbgo_ready calls by request
};

// Global because the pbgo_ functions have fixed C signatures with no room for a context pointer;
// this is how they find the state a test has set up.
FakeGo fake;

// Splits a packed field list. A list that cannot be read ends with a marker entry instead of
// stopping the test, so the comparison that follows fails and shows how far reading got. The break
// matters: after a failed read, AtEnd need not become true.
std::vector<std::string> fieldsOf(std::string_view in) {
  std::vector<std::string> out;
  FieldReader r(in);
  while (!r.AtEnd()) {
    auto f = r.Next();
    if (!f) {
      out.push_back("<malformed>");
      break;
    }
    out.emplace_back(*f);
  }
  return out;
}

// Copies s into malloc memory, so the receiver can release it with free and does not depend on s
// staying alive. An empty string becomes a null pointer with length 0, which avoids malloc(0),
// whose result may or may not be null.
void hand(pb_bytes* out, const std::string& s) {
  out->data = nullptr;
  out->len = 0;
  if (s.empty()) return;
  out->data = static_cast<char*>(std::malloc(s.size()));
  std::memcpy(out->data, s.data(), s.size());
  out->len = s.size();
}

// Packs fields in the form the boundary uses. A field holding a zero byte needs a string_view with
// an explicit length, since a bare literal would end at that byte.
std::string encode(std::initializer_list<std::string_view> fields) {
  FieldWriter w;
  for (auto f : fields) w.Add(f);
  return w.Take();
}

}  // namespace

// The functions with C linkage stand outside the unnamed namespace so that the bridge's calls link
// to them. The result is a value that BridgeTest::SetUp can recognise when ClientMain passes it
// on.
extern "C" int pbgo_main(void) {
  return 7;
}

namespace {

// Records the call and copies the answer function under the lock, then runs the copy after letting
// go. An answer function may therefore take fake.mu itself, and a slow one does not hold up other
// threads.
std::pair<int, std::string> apiAnswer(ApiCall call) {
  std::function<std::pair<int, std::string>(const ApiCall&)> answer;
  {
    std::lock_guard lock(fake.mu);
    fake.calls.push_back(call);
    answer = fake.answer;
  }
  return answer(call);
}

// Up to `cap` body bytes of request `call`: PB_OK and the bytes (none at the end), or PB_ERROR.
std::pair<int, std::string> bodyRead(std::uintptr_t call, std::size_t cap) {
  std::lock_guard lock(fake.mu);
  // An unknown request gets an empty body here, so reading it reports the end at once.
  auto& h = fake.http[call];
  if (h.pos >= h.failAt) return {PB_ERROR, "connection reset"};
  // Stops at the caller's room, the end of the body or the failure point, whichever comes first.
  // With ten bytes, failAt 4 and cap 8, the first read gives min(8, 10, 4) = 4 bytes; the next
  // finds pos at 4 and fails. The check above keeps failAt - pos from wrapping below zero.
  std::size_t k = std::min({cap, h.body.size() - h.pos, h.failAt - h.pos});
  std::string out = h.body.substr(h.pos, k);
  h.pos += k;
  return {PB_OK, out};
}

}  // namespace

// The direct way into Go, for host calls made outside a request. It marks its calls direct, which
// lets a test tell them from the steps that drive() answers; both ways share apiAnswer and so the
// same record and answers.
extern "C" int pbgo_api(int op, char* in, size_t in_len, pb_bytes* out) {
  auto [code, result] = apiAnswer(ApiCall{op, fieldsOf(std::string_view(in, in_len)), true});
  hand(out, result);
  return code;
}

// Counts instead of resuming: the test decides when a readied request goes on, and can check that
// it was woken exactly as often as expected.
extern "C" void pbgo_ready(uintptr_t call) {
  std::lock_guard lock(fake.mu);
  ++fake.readied[call];
}

// Writes at most cap bytes, since bodyRead has already limited them. The count is 0 on failure,
// and only then is err filled; a success with 0 bytes means the end of the body.
extern "C" int pbgo_body_read(uintptr_t call, char* buf, size_t cap, size_t* n, pb_bytes* err) {
  auto [code, bytes] = bodyRead(call, cap);
  *n = 0;
  if (code != PB_OK) {
    hand(err, bytes);
    return code;
  }
  std::memcpy(buf, bytes.data(), bytes.size());
  *n = bytes.size();
  return PB_OK;
}

namespace {

// Drives MattermostAPI from the test's own thread, outside a request, so its host calls arrive
// through pbgo_api. The usual pattern is to set an answer, make one call, then check both the
// fields sent and the value read back. SetUp clears the recorded calls but not the answer.
class HostAPITest : public ::testing::Test {
 protected:
  void SetUp() override { clearCalls(); }
  void clearCalls() {
    std::lock_guard lock(fake.mu);
    fake.calls.clear();
  }
  void answerWith(int code, std::string result) {
    std::lock_guard lock(fake.mu);
    // Captures by value because the function outlives this call and serves later host calls until
    // it is replaced.
    fake.answer = [code, result](const ApiCall&) { return std::pair{code, result}; };
  }
  // Returns a copy, so the caller can look at it without the lock; a later host call does not show
  // up in it.
  std::vector<ApiCall> calls() {
    std::lock_guard lock(fake.mu);
    return fake.calls;
  }
  host::mattermost::MattermostAPI api;
};

// KVGet has three outcomes: a value, success with no value for a missing key, and an error. The
// value has a zero byte in the middle, which would be cut to one character if it crossed as a C
// string.
TEST_F(HostAPITest, KVGetReadsEveryKindOfAnswer) {
  answerWith(PB_OK, encode({std::string_view("v\0w", 3)}));
  auto got = api.KVGet("pb_session_a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, std::string("v\0w", 3));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].op, PB_OP_KV_GET);
  EXPECT_EQ(calls()[0].fields, std::vector<std::string>{"pb_session_a"});

  answerWith(PB_NOT_FOUND, {});
  got = api.KVGet("missing");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  // An AppError keeps every part of its text form, the wrapped cause included.
  answerWith(PB_ERROR, encode({"id", "Message", "detail", "Where", "404", "1", "cause"}));
  got = api.KVGet("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Error(), "Where: Message, detail, cause");
  EXPECT_EQ(got.error().StatusCode, 404);

  answerWith(PB_ERROR,
             encode({"id", std::string(host::kNoTranslation), "detail", "", "500", "0", ""}));
  // With the no-translation marker as the message and an empty where, the text comes down to the
  // detail alone.
  EXPECT_EQ(api.KVGet("k").error().Error(), "detail");
}

// The expected old value crosses as two fields, a flag and a text, so that no value at all ("0"
// and "") stays distinct from a present empty one. Delete has no such flag: its old value is
// required. The answer is "1" when the swap happened and "0" when it did not, which is a normal
// result and not an error.
TEST_F(HostAPITest, CompareAndSetShapes) {
  answerWith(PB_OK, encode({"1"}));
  EXPECT_EQ(api.KVCompareAndSet("k", std::nullopt, "new"), true);
  answerWith(PB_OK, encode({"0"}));
  EXPECT_EQ(api.KVCompareAndSet("k", "old", ""), false);
  EXPECT_EQ(api.KVCompareAndDelete("k", "old"), false);
  const auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].op, PB_OP_KV_COMPARE_AND_SET);
  EXPECT_EQ(c[0].fields, (std::vector<std::string>{"k", "0", "", "new"}));
  EXPECT_EQ(c[1].fields, (std::vector<std::string>{"k", "1", "old", ""}));
  EXPECT_EQ(c[2].op, PB_OP_KV_COMPARE_AND_DELETE);
  EXPECT_EQ(c[2].fields, (std::vector<std::string>{"k", "old"}));

  // A success code with a field that is neither "1" nor "0" must become an error; read as false,
  // it would look like a lost race.
  answerWith(PB_OK, encode({"yes"}));
  auto bad = api.KVCompareAndSet("k", "a", "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Where, "MattermostAPI.KVCompareAndSet");
  answerWith(PB_ERROR, encode({"id", "Conflict", "", "SqlKV.CompareAndSet", "500", "0", ""}));
  EXPECT_EQ(api.KVCompareAndDelete("k", "a").error().Error(), "SqlKV.CompareAndSet: Conflict");
}

TEST_F(HostAPITest, KVGetManyIsOneCrossing) {
  // The answer holds two fields for each key, in the order asked: a state and a text. State 0
  // carries the value, 2 means the key is missing, and 1 carries a whole error packed inside its
  // one field. One failed key leaves the other results usable.
  answerWith(PB_OK, encode({"0", "va", "2", "", "1",
                            encode({"id", "Failed", "", "KVGet", "500", "0", ""})}));
  auto got = api.KVGetMany({"a", "b", "c"});
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(*got[0], std::optional<std::string>("va"));
  EXPECT_EQ(*got[1], std::optional<std::string>());
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().Error(), "KVGet: Failed");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].op, PB_OP_KV_GET_MANY);
  EXPECT_EQ(calls()[0].fields, (std::vector<std::string>{"a", "b", "c"}));

  // An answer cut short fails every key rather than guessing.
  answerWith(PB_OK, encode({"0", "va"}));
  got = api.KVGetMany({"a", "b"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0]);
  EXPECT_FALSE(got[1]);
  EXPECT_TRUE(api.KVGetMany({}).empty());
}

TEST_F(HostAPITest, MalformedAnswersBecomeErrorsNamingTheOperation) {
  // Nine bytes end inside the packed list. The same cut text is tried as a result and as an error,
  // which different code has to read.
  const std::string cut = encode({"1", "key"}).substr(0, 9);
  answerWith(PB_OK, cut);
  auto list = api.KVList(0, 100);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Where, "MattermostAPI.KVList");

  answerWith(PB_ERROR, cut);
  auto err = api.KVSet("k", "v");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, "malformed host error");

  // A result code the bridge does not know becomes an error too, not a success.
  answerWith(42, {});
  err = api.KVDelete("k");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Where, "MattermostAPI.KVDelete");

  // Two fields where a post takes ten.
  answerWith(PB_OK, encode({"p1", "1"}));
  EXPECT_FALSE(api.GetPost("p1").has_value());
}

TEST_F(HostAPITest, KVSetAndListFields) {
  answerWith(PB_OK, {});
  EXPECT_FALSE(api.KVSet("k", std::string_view("a\0b", 3)).has_value());
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].fields, (std::vector<std::string>{"k", std::string("a\0b", 3)}));

  // The first field counts the keys that follow. An empty key and one that is not valid UTF-8 both
  // come back byte for byte.
  answerWith(PB_OK, encode({"3", "", "pb_session_x", "\xff"}));
  auto keys = api.KVList(3, 100);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<std::string>{"", "pb_session_x", "\xff"}));
  EXPECT_EQ(calls()[1].fields, (std::vector<std::string>{"3", "100"}));

  answerWith(PB_OK, encode({"2", "a"}));
  EXPECT_FALSE(api.KVList(0, 100).has_value());  // fewer keys than counted
}

TEST_F(HostAPITest, ReadAheadAnswersEachListedKeyOnce) {
  const std::string err = encode({"id", "gone", "", "KVGet", "500", "0", ""});
  // A listing may carry values along: after the count and the keys comes a state and text pair for
  // each key. Here a, b, c and a again are followed by a value, an error, a missing key and a
  // value, so the three kinds of outcome are all read ahead.
  answerWith(PB_OK, encode({"4", "a", "b", "c", "a", "0", "va", "1", err, "2", "", "0", "va"}));
  ASSERT_TRUE(api.KVList(0, 100).has_value());
  answerWith(PB_OK, encode({"fresh"}));
  // The host now answers "fresh", so a read that went to it would show both in the value and in
  // the number of calls.
  const auto before = calls().size();

  auto a = api.KVGet("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(**a, "va");
  auto b = api.KVGet("b");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Error(), "KVGet: gone");
  auto c = api.KVGet("c");
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(calls().size(), before) << "read-ahead keys went to the host again";

  // Handed out once: the next read goes to the host.
  EXPECT_EQ(**api.KVGet("a"), "fresh");
  EXPECT_EQ(calls().size(), before + 1);
}

// Values read ahead can grow stale. Three cases follow, each starting with a new listing that
// carries "old" for the key: a write by the same API, an explicit forget, and a read from another
// thread.
TEST_F(HostAPITest, ReadAheadEndsWithWritesHookCallsAndOtherThreads) {
  const std::string page = encode({"1", "a", "0", "old"});
  answerWith(PB_OK, page);
  ASSERT_TRUE(api.KVList(0, 100).has_value());
  // After the write, serving the listed value would hide the thread's own change from it.
  answerWith(PB_OK, {});
  (void)api.KVSet("a", "new");
  answerWith(PB_OK, encode({"new"}));
  EXPECT_EQ(**api.KVGet("a"), "new");

  answerWith(PB_OK, page);
  ASSERT_TRUE(api.KVList(0, 100).has_value());
  host::mattermost::ForgetReadAhead();
  answerWith(PB_OK, encode({"new"}));
  EXPECT_EQ(**api.KVGet("a"), "new");

  answerWith(PB_OK, page);
  ASSERT_TRUE(api.KVList(0, 100).has_value());
  answerWith(PB_OK, encode({"new"}));
  std::string seen;
  // What was read ahead belongs to the thread that listed. The other thread asks the host and gets
  // "new", while the listing thread still has its unused "old" afterwards. The join comes before
  // seen is read, so there is no race on it.
  std::thread([&] { seen = **api.KVGet("a"); }).join();
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(**api.KVGet("a"), "old");
}

TEST_F(HostAPITest, PermissionCheckSendsTheServersNameAndReadsTheAnswer) {
  struct Case {
    int code;
    std::string answer;
    std::optional<bool> want;  // nothing: an error
    std::string where;
  };
  // Built with the library's own encoder, so this row also covers an error's way out and back in.
  const std::string refused = host::mattermost::EncodeAppError(
      host::AppError::Make("HasPermissionToChannel", "no such channel", "", 404));
  const std::vector<Case> cases = {
      {PB_OK, encode({"1"}), true, ""},
      {PB_OK, encode({"0"}), false, ""},
      {PB_OK, encode({"yes"}), std::nullopt, "MattermostAPI.HasPermissionToChannel"},
      {PB_OK, {}, std::nullopt, "MattermostAPI.HasPermissionToChannel"},
      {PB_ERROR, refused, std::nullopt, "HasPermissionToChannel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    clearCalls();
    answerWith(c.code, c.answer);
    // The permission crosses under the server's text name, read_channel, not as the enum's number.
    auto held = api.HasPermissionToChannel("user-1", "chan-1", host::Permission::ReadChannel);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].op, PB_OP_HAS_PERMISSION_TO_CHANNEL);
    EXPECT_EQ(calls()[0].fields, (std::vector<std::string>{"user-1", "chan-1", "read_channel"}));
    ASSERT_EQ(held.has_value(), c.want.has_value());
    if (held) {
      EXPECT_EQ(*held, *c.want);
    } else {
      EXPECT_EQ(held.error().Where, c.where);
    }
  }
}

// The operations agent tokens ask: each sends its fields and reads a yes or no, or a channel;
// an answer of another shape is the bridge's error, a server's error comes back as it is.
TEST_F(HostAPITest, ChannelAndAdminChecksCrossTheBoundary) {
  const std::string notFound = host::mattermost::EncodeAppError(
      host::AppError::Make("GetChannel", "channel not found", "", 404));
  struct Case {
    std::string name;
    int op;
    std::vector<std::string> fields;
    int code;
    std::string answer;
    std::string want;  // "1", "0", "Id/Type", or the error's Where
  };
  const std::vector<Case> cases = {
      {"admin", PB_OP_HAS_PERMISSION_TO, {"user-1", "manage_system"}, PB_OK, encode({"1"}), "1"},
      {"no admin", PB_OP_HAS_PERMISSION_TO, {"user-1", "manage_system"}, PB_OK, encode({"0"}), "0"},
      {"admin, bad answer",
       PB_OP_HAS_PERMISSION_TO,
       {"user-1", "manage_system"},
       PB_OK,
       encode({"1", "1"}),
       "MattermostAPI.HasPermissionTo"},
      {"channel", PB_OP_GET_CHANNEL, {"chan-1"}, PB_OK, encode({"chan-1", "D"}), "chan-1/D"},
      {"no channel", PB_OP_GET_CHANNEL, {"chan-1"}, PB_ERROR, notFound, "GetChannel"},
      {"channel, cut short",
       PB_OP_GET_CHANNEL,
       {"chan-1"},
       PB_OK,
       encode({"chan-1"}),
       "MattermostAPI.GetChannel"},
      {"member", PB_OP_BOT_IS_CHANNEL_MEMBER, {"chan-1"}, PB_OK, encode({"1"}), "1"},
      {"not a member", PB_OP_BOT_IS_CHANNEL_MEMBER, {"chan-1"}, PB_OK, encode({"0"}), "0"},
      {"member, bad answer",
       PB_OP_BOT_IS_CHANNEL_MEMBER,
       {"chan-1"},
       PB_OK,
       {},
       "MattermostAPI.BotIsChannelMember"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearCalls();
    answerWith(c.code, c.answer);
    std::string got;
    // Three operations with different result types are turned into one string, so one table can
    // hold them: a channel as Id/Type, a yes or no as "1" or "0", a failure as its where. The
    // table's fields must match the fixed arguments used here.
    if (c.op == PB_OP_GET_CHANNEL) {
      auto ch = api.GetChannel("chan-1");
      got = ch ? ch->Id + "/" + ch->Type : ch.error().Where;
      if (!ch && c.code == PB_ERROR) {
        EXPECT_EQ(ch.error().StatusCode, 404);
      }
    } else {
      auto yes = c.op == PB_OP_HAS_PERMISSION_TO
                     ? api.HasPermissionTo("user-1", host::Permission::ManageSystem)
                     : api.BotIsChannelMember("chan-1");
      got = yes ? (*yes ? "1" : "0") : yes.error().Where;
    }
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].op, c.op);
    EXPECT_EQ(calls()[0].fields, c.fields);
  }
  // A channel's permission is no system permission, and the other way round: nothing is sent.
  clearCalls();
  // Refused before crossing, so the result does not depend on the answer left over from the last
  // row; the empty call list is the proof.
  EXPECT_FALSE(api.HasPermissionTo("user-1", host::Permission::ReadChannel).has_value());
  EXPECT_FALSE(
      api.HasPermissionToChannel("user-1", "chan-1", host::Permission::ManageSystem).has_value());
  EXPECT_TRUE(calls().empty());
}

TEST_F(HostAPITest, PostsCrossWithTheirProps) {
  host::Post post;
  post.ChannelId = "c";
  post.Type = "custom_pulseboard";
  post.AddProp("session_key", "k");
  // The largest int64 lies far beyond 2^53, up to which a double holds each whole number, so props
  // that passed through a double would come back changed.
  post.AddProp("n", std::int64_t{9223372036854775807});
  answerWith(PB_OK, encode({"p1", "5", "6", "bot", "c", "", "", "custom_pulseboard", "1",
                            R"({"f":1.5,"n":9223372036854775807,"o":{"l":[1,"x"]}})"}));
  auto created = api.CreatePost(post);
  ASSERT_TRUE(created.has_value()) << created.error().Error();
  EXPECT_EQ(calls()[0].op, PB_OP_CREATE_POST);
  // Ten fields make a post. The ninth says whether props follow and the tenth holds them as JSON
  // text with sorted keys, so "n" comes before "session_key" although it was added later.
  EXPECT_EQ(calls()[0].fields,
            (std::vector<std::string>{"", "0", "0", "", "c", "", "", "custom_pulseboard", "1",
                                      R"({"n":9223372036854775807,"session_key":"k"})"}));
  EXPECT_EQ(created->Id, "p1");
  EXPECT_EQ(created->CreateAt, 5);
  EXPECT_EQ(created->UserId, "bot");
  ASSERT_NE(created->GetProp("n"), nullptr);
  EXPECT_EQ(*created->GetProp("n"), json::Value(std::int64_t{9223372036854775807}));
  // A number with a fraction is kept as its raw text, not as a floating-point value; whole numbers
  // such as "n" above become integers.
  EXPECT_EQ(*created->GetProp("f"), json::Value(json::Raw{"1.5"}));
  EXPECT_TRUE(created->GetProp("o")->is<json::Object>());

  // A post without props stays without, both ways.
  answerWith(PB_OK, encode({"p2", "0", "0", "", "", "", "", "", "0", ""}));
  auto bare = api.UpdatePost(host::Post{});
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->Props.has_value());
  // Field 8 is the flag for props: "0" keeps a post without props distinct from one whose props
  // are an empty object.
  EXPECT_EQ(calls()[1].fields[8], "0");
}

// Registration returns an optional error, so nothing returned means success. The second half reads
// a page of posts: a count, then ten fields for each post, laid out as in a single post's answer.
TEST_F(HostAPITest, CommandsAndChannelPagesCross) {
  host::Command c;
  c.Trigger = "pulseboard";
  c.DisplayName = "Pulse Board";
  c.Description = "d";
  c.AutoComplete = true;
  c.AutoCompleteDesc = "ad";
  c.AutoCompleteHint = "[list|help]";
  EXPECT_FALSE(api.RegisterCommand(c).has_value());
  EXPECT_FALSE(api.UnregisterCommand("pulseboard").has_value());
  auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, PB_OP_REGISTER_COMMAND);
  EXPECT_EQ(sent[0].fields,
            (std::vector<std::string>{"pulseboard", "Pulse Board", "d", "1", "ad", "[list|help]"}));
  EXPECT_EQ(sent[1].op, PB_OP_UNREGISTER_COMMAND);
  EXPECT_EQ(sent[1].fields, std::vector<std::string>{"pulseboard"});
  answerWith(PB_ERROR, host::mattermost::EncodeAppError(
                           host::AppError::Make("RegisterCommand", "taken", "", 400)));
  auto refused = api.RegisterCommand(c);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->StatusCode, 400);

  // Two posts, in the server's order.
  clearCalls();
  answerWith(PB_OK, encode({"2",
                            "p2",
                            "9",
                            "9",
                            "bot",
                            "c",
                            "",
                            "m2",
                            "custom_pulseboard",
                            "1",
                            R"({"finished":true})",
                            "p1",
                            "5",
                            "6",
                            "bot",
                            "c",
                            "",
                            "m1",
                            "",
                            "0",
                            ""}));
  auto posts = api.GetPostsForChannel("c", 0, 200);
  ASSERT_TRUE(posts.has_value()) << posts.error().Error();
  EXPECT_EQ(calls()[0].op, PB_OP_GET_POSTS_FOR_CHANNEL);
  EXPECT_EQ(calls()[0].fields, (std::vector<std::string>{"c", "0", "200"}));
  ASSERT_EQ(posts->size(), 2u);
  EXPECT_EQ((*posts)[0].Id, "p2");
  EXPECT_EQ(*(*posts)[0].GetProp("finished"), json::Value(true));
  EXPECT_EQ((*posts)[1].CreateAt, 5);
  EXPECT_FALSE((*posts)[1].Props.has_value());

  answerWith(PB_OK, encode({"0"}));
  EXPECT_TRUE(api.GetPostsForChannel("c", 1, 200)->empty());
  // A count the posts do not fill, and one far past them, are malformed answers.
  for (const std::string& bad : {encode({"2", "p1", "5", "6", "bot", "c", "", "m1", "", "0", ""}),
                                 encode({"999999"}), encode({"x"})}) {
    answerWith(PB_OK, bad);
    auto got = api.GetPostsForChannel("c", 0, 200);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Error().find("GetPostsForChannel"), std::string::npos);
  }
}

TEST_F(HostAPITest, PublishSendsThePayloadTextAndTheAddress) {
  json::Object payload;
  // This is 2^53 + 1, the first whole number a double cannot hold; a trip through one would send a
  // text ending in 992 instead.
  payload.emplace("elapsed_ms", std::int64_t{9007199254740993});
  payload.emplace("lines", json::Value(json::List<std::string>{std::vector<std::string>{}}));
  // Raw JSON is put into the payload as it stands. Sent as a string it would arrive quoted and the
  // receiver would have to parse it twice.
  payload.emplace("children", json::Raw{R"([{"a":1}])"});
  host::WebsocketBroadcast b;
  b.ChannelId = "chan";
  api.PublishWebSocketEvent("update", payload, b);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].op, PB_OP_PUBLISH);
  // The payload crosses as one JSON text with sorted keys. The fields after it are the broadcast's
  // address; those left unset are sent empty, so that the channel keeps its place.
  EXPECT_EQ(calls()[0].fields,
            (std::vector<std::string>{
                "update", R"({"children":[{"a":1}],"elapsed_ms":9007199254740993,"lines":[]})", "",
                "chan", "", "", ""}));
}

TEST_F(HostAPITest, LogPairsFollowTheMessage) {
  // Keys and values follow the message as separate fields, in the order given. A call without
  // pairs sends the message alone.
  api.LogWarn("Failed to save session", {"error", "kv set: x"});
  api.LogInfo("Started");
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0].op, PB_OP_LOG_WARN);
  EXPECT_EQ(calls()[0].fields,
            (std::vector<std::string>{"Failed to save session", "error", "kv set: x"}));
  EXPECT_EQ(calls()[1].op, PB_OP_LOG_INFO);
  EXPECT_EQ(calls()[1].fields, std::vector<std::string>{"Started"});
}

// A settings record of the test's own, to check loading without the plugin's configuration type.
struct Settings {
  std::string SharedSecret;
  std::int64_t MaxActiveSessions = 0;
};

}  // namespace

// A specialisation of json::Record cannot be declared inside the unnamed namespace, so that
// namespace is closed before this and opened again after it.
template <>
struct json::Record<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{json::field("SharedSecret", &Settings::SharedSecret),
                 json::field("MaxActiveSessions", &Settings::MaxActiveSessions)};
};

namespace {

TEST_F(HostAPITest, SettingsFollowTheReadingRules) {
  struct Case {
    const char* name;
    int code;
    std::string answer;
    bool fails;
    std::string secret;
    std::int64_t max;
  };
  // Keys match whatever their case. A value of the wrong kind, or a fraction for an integer,
  // leaves that field at its default without failing the load, and the fields around it are still
  // read. A null document means no settings and succeeds; text that does not parse, or an error
  // from the host, fails.
  const Case cases[] = {
      {"lower-case keys", PB_OK, encode({R"({"sharedsecret":"s","maxactivesessions":3})"}), false,
       "s", 3},
      {"wrong kind leaves the field empty", PB_OK,
       encode({R"({"SharedSecret":"s","MaxActiveSessions":"3"})"}), false, "s", 0},
      {"fraction leaves the field empty", PB_OK,
       encode({R"({"SharedSecret":"s","MaxActiveSessions":2.5})"}), false, "s", 0},
      {"no settings", PB_OK, encode({"null"}), false, "", 0},
      {"not JSON", PB_OK, encode({"{"}), true, "", 0},
      {"host error", PB_ERROR, encode({"id", "down", "", "Load", "500", "0", ""}), true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.code, c.answer);
    // New for each row, so a field left unset shows its default and not the value of the row
    // before. The target writes into s, which therefore has to outlive the load.
    Settings s;
    json::TargetFor<Settings> target(s);
    auto err = api.LoadPluginConfiguration(target);
    EXPECT_EQ(err.has_value(), c.fails);
    EXPECT_EQ(s.SharedSecret, c.secret);
    EXPECT_EQ(s.MaxActiveSessions, c.max);
  }
}

// --- hooks and requests ----------------------------------------------------------------------

using hosttest::ScriptedHooks;

// Copies the bytes and frees the buffer, so it may be called once for each buffer handed over. A
// null buffer gives an empty string, and free accepts null.
std::string take(pb_bytes b) {
  std::string s(b.data ? b.data : "", b.len);
  std::free(b.data);
  return s;
}

// The answer as Go gets it, freed as Go frees it.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string written;
};

// Takes over both buffers of the response; calling it twice on one response would free them twice.
// Headers arrive as a flat list of name, value, name, value, and the loop's bound ignores a last
// name without a value.
Answer answerOf(pb_response r) {
  Answer a{r.status, {}, take(r.body)};
  auto f = fieldsOf(take(r.headers));
  for (std::size_t i = 0; i + 1 < f.size(); i += 2) a.headers.emplace_back(f[i], f[i + 1]);
  return a;
}

// Plays Go's part in one request: makes each host call the request hands back and resumes it,
// from a new thread each time when `hop` (Go's goroutine may be on another thread by then).
Answer drive(std::uintptr_t call, std::string head, bool hop = false) {
  pb_step step{};
  int code = pb_serve_http(call, head.data(), head.size(), &step);
  while (code != PB_STEP_DONE) {
    if (code != PB_STEP_HOST_CALL) {
      // Nothing else runs here: a request that waits for another would wait forever.
      EXPECT_EQ(code, PB_STEP_YIELD);
      // A yield asks nothing of the host, so the request goes on with an empty result.
      code = pb_resume(&step, 0, nullptr, 0);
      continue;
    }
    // Copied before the resume, which writes the next step into the same pb_step.
    std::string in(step.in, step.in_len);
    std::pair<int, std::string> result;
    // Body reads are answered apart from the API operations and are not added to fake.calls, so
    // tests that count calls see API operations only.
    if (step.op == PB_OP_BODY_READ) {
      auto cap = FieldReader(in).NextInt();
      result = cap ? bodyRead(call, static_cast<std::size_t>(*cap))
                   : std::pair<int, std::string>{PB_ERROR, "malformed"};
    } else {
      result = apiAnswer(ApiCall{step.op, fieldsOf(in)});
    }
    // Captures by reference: it updates code and step for the loop, whichever thread it runs on.
    auto resume = [&] {
      code = pb_resume(&step, result.first, result.second.data(), result.second.size());
    };
    // The join comes at once, so steps still run one after another and the writes made on the new
    // thread are visible here. Only the thread changes, not the order.
    if (hop)
      std::thread(resume).join();
    else
      resume();
  }
  return answerOf(step.answer);
}

class BridgeTest : public ::testing::Test {
 protected:
  // Gives the bridge this test's hooks, through which the pb_ entry points reach the plugin side,
  // and checks that ClientMain returns what pbgo_main returned. It runs again for each test
  // because each has a hooks object of its own.
  void SetUp() override { EXPECT_EQ(host::ClientMain(hooks, 0, nullptr), 7); }
  Answer serve(std::uintptr_t call, std::string body, std::size_t failAt = std::string::npos,
               std::string head = {}) {
    {
      std::lock_guard lock(fake.mu);
      // A new entry puts the read position back to 0, so a call number used before does not start
      // in the middle of its body.
      fake.http[call] = FakeGo::Http{};
      fake.http[call].body = std::move(body);
      fake.http[call].failAt = failAt;
    }
    // Five fixed fields come first (request id, session id, method, path, query), then header
    // names and values in turn. X-Two appears twice to show that repeated headers are kept apart,
    // and the path has a space to show that it crosses unchanged.
    if (head.empty())
      head = encode({"req1", "sess1", "PUT", "/api/v1/sessions/a b", "x=1", "Authorization",
                     "Bearer s", "X-Two", "1", "X-Two", "2"});
    return drive(call, std::move(head));
  }
  std::vector<ApiCall> calls() {
    std::lock_guard lock(fake.mu);
    return fake.calls;
  }
  void answerWithOk() {
    std::lock_guard lock(fake.mu);
    fake.answer = [](const ApiCall&) { return std::pair<int, std::string>{PB_OK, encode({"v"})}; };
  }
  ScriptedHooks hooks;
};

TEST_F(BridgeTest, HandlesReachThePlugin) {
  // Nonzero handles give the hooks an API and a driver; zeros take both away again. Tests that use
  // hooks.api call this first.
  pb_set_handles(1, 1);
  EXPECT_NE(hooks.api, nullptr);
  EXPECT_NE(hooks.driver, nullptr);
  pb_set_handles(0, 0);
  EXPECT_EQ(hooks.api, nullptr);
  EXPECT_EQ(hooks.driver, nullptr);
}

TEST_F(BridgeTest, HookResultsCrossAsCodesAndTexts) {
  pb_bytes err{nullptr, 0};
  EXPECT_EQ(pb_on_activate(&err), PB_OK);
  EXPECT_EQ(err.data, nullptr);

  hooks.configurationChange = [] {
    return host::HookError{"failed to load plugin configuration: down"};
  };
  // On success the error buffer stayed null; on failure it holds the text, which the caller has to
  // free.
  EXPECT_EQ(pb_on_configuration_change(&err), PB_ERROR);
  EXPECT_EQ(take(err), "failed to load plugin configuration: down");

  // An exception must not leave through the C entry point, so the bridge catches it and returns
  // its text with a prefix that tells it from an error the hook returned.
  hooks.deactivate = []() -> std::optional<host::HookError> { throw std::runtime_error("boom"); };
  EXPECT_EQ(pb_on_deactivate(&err), PB_ERROR);
  EXPECT_EQ(take(err), "plugin hook failed: boom");
}

TEST_F(BridgeTest, CommandsArriveWholeAndTheirAnswersGoBack) {
  host::CommandArgs got;
  hooks.command =
      [&](const host::CommandArgs& a) -> std::expected<host::CommandResponse, host::Error> {
    // Saved before the command can fail or throw, so the argument check below holds for those rows
    // too.
    got = a;
    if (a.Command == "/fail") return std::unexpected(host::Error{"execute command: no"});
    if (a.Command == "/throw") throw std::runtime_error("boom");
    return host::CommandResponse{"text for " + a.UserId};
  };
  struct Case {
    std::string command;
    int code;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"/pulseboard list", PB_OK, "text for u1"},
                                         {"/fail", PB_ERROR, "execute command: no"},
                                         {"/throw", PB_ERROR, "plugin hook failed: boom"}}) {
    std::string in = encode({"u1", "c1", "t1", "r1", c.command});
    pb_bytes out{nullptr, 0};
    EXPECT_EQ(pb_execute_command(in.data(), in.size(), &out), c.code) << c.command;
    EXPECT_EQ(take(out), c.out);
    EXPECT_EQ(
        (std::vector<std::string>{got.UserId, got.ChannelId, got.TeamId, got.RootId, got.Command}),
        (std::vector<std::string>{"u1", "c1", "t1", "r1", c.command}));
  }
  // Two of the five fields: the call reports a fixed text instead of running the command with
  // empty arguments.
  std::string cut = encode({"u1", "c1"});
  pb_bytes out{nullptr, 0};
  EXPECT_EQ(pb_execute_command(cut.data(), cut.size(), &out), PB_ERROR);
  EXPECT_EQ(take(out), "execute command: malformed arguments");
}

TEST_F(BridgeTest, RequestsArriveWholeAndAnswersGoBack) {
  hooks.serve = [](const host::Context& c, host::ResponseWriter& w, host::Request& r) {
    std::string body;
    // Smaller than the body on purpose. Its 14 bytes take at least five reads, and a further read
    // of 0 bytes marks the end.
    char buf[3];
    while (true) {
      auto n = r.Body->Read(buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      body.append(buf, *n);
    }
    w.Headers().Set("Content-Type", "application/json");
    // Puts what the hook saw into one header, so the expected answer checks the context, the
    // request line and the headers together. Lookup ignores case: "authorization" finds
    // Authorization, and "x-two" finds both X-Two values.
    w.Headers().Add("X-Seen", c.RequestId + " " + c.SessionId + " " + r.Method + " " + r.Path +
                                  " " + r.RawQuery + " " +
                                  std::string(r.Headers.Get("authorization")) + " " +
                                  std::to_string(r.Headers.Values("x-two").size()));
    w.WriteHeader(201);
    w.WriteHeader(500);              // ignored: the status went out
    w.Headers().Set("X-Late", "1");  // so did the headers
    (void)w.Write(body);
    (void)w.Write("");
    (void)w.Write(std::string(70000, 'z'));  // writes go back as one body, in order
  };
  auto h = serve(1, "{\"status\":\"x\"}");
  EXPECT_EQ(h.status, 201);
  EXPECT_EQ(h.written, "{\"status\":\"x\"}" + std::string(70000, 'z'));
  // The whole list is compared, so a late header that slipped through would fail here.
  EXPECT_EQ(h.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "application/json"},
                           {"X-Seen", "req1 sess1 PUT /api/v1/sessions/a b x=1 Bearer s 2"}}));
}

TEST_F(BridgeTest, HostCallsOfARequestComeBackAsStepsAndMayResumeOnAnotherThread) {
  pb_set_handles(1, 1);
  {
    std::lock_guard lock(fake.mu);
    fake.calls.clear();
    // Answers by operation. The listing carries a value for "k" that differs from what a direct
    // read would give ("v:k"), so the text shows where each value came from.
    fake.answer = [](const ApiCall& c) -> std::pair<int, std::string> {
      if (c.op == PB_OP_KV_LIST) return {PB_OK, encode({"1", "k", "0", "ahead"})};
      return {PB_OK, encode({"v:" + c.fields.at(0)})};
    };
  }
  hooks.serve = [&](const host::Context&, host::ResponseWriter& w, host::Request&) {
    std::string seen = **hooks.api->KVGet("a") + " ";
    seen += **hooks.api->KVGet("b") + " ";
    (void)hooks.api->KVList(0, 100);
    seen += **hooks.api->KVGet("k");  // read ahead by the listing: no call
    try {
      try {
        throw std::runtime_error("x");
      } catch (...) {
        // Inside a handler too: the exception being handled moves with the request.
        seen += " " + **hooks.api->KVGet("c");
        // A bare throw needs the exception that was being handled before the host call. The C++
        // runtime keeps that state per thread, so after a resume on another thread it is there
        // only if it moved with the request.
        throw;
      }
    } catch (const std::runtime_error& e) {
      seen += std::string(" ") + e.what();
    }
    // Expected to be 0: nothing is still unwinding on the thread where the request ended up.
    seen += " " + std::to_string(std::uncaught_exceptions());
    (void)w.Write(seen);
  };
  // Hops to a new thread for each step. The four calls are a, b, the listing and c; "k" makes
  // none.
  auto h = drive(6, encode({"r", "s", "GET", "/", ""}), true);
  EXPECT_EQ(h.written, "v:a v:b ahead v:c x 0");
  auto made = calls();
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0].op, PB_OP_KV_GET);
  EXPECT_EQ(made[0].fields, std::vector<std::string>{"a"});
  EXPECT_EQ(made[2].op, PB_OP_KV_LIST);
  EXPECT_EQ(made[3].fields, std::vector<std::string>{"c"});
  // Inside a request a host call leaves as a step and must not enter Go through pbgo_api, which
  // would have marked it direct.
  for (const auto& c : made) EXPECT_FALSE(c.direct);
  // What was read ahead stayed with the request: outside it, "k" is read from the host.
  {
    std::lock_guard lock(fake.mu);
    fake.calls.clear();
  }
  host::mattermost::MattermostAPI outside;
  EXPECT_EQ(**outside.KVGet("k"), "v:k");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(BridgeTest, AThreadKeepsItsOwnExceptionsWhileItRunsARequest) {
  pb_set_handles(1, 1);
  answerWithOk();
  bool cleanInside = false;
  hooks.serve = [&](const host::Context&, host::ResponseWriter& w, host::Request&) {
    // Looked at before the first host call, so this is the state the request starts with.
    cleanInside = std::current_exception() == nullptr && std::uncaught_exceptions() == 0;
    (void)hooks.api->KVGet("a");
    (void)w.Write("x");
  };
  // The reverse of the test before: here the thread is already handling an exception when it runs
  // a request. The request must not see it, and a host call in between must not lose it.
  try {
    throw std::logic_error("outer");
  } catch (...) {
    EXPECT_EQ(drive(7, encode({"r", "s", "GET", "/", ""})).written, "x");
    EXPECT_TRUE(cleanInside);
    try {
      // Still rethrows the outer exception after the request has come and gone on this thread.
      throw;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "outer");
    }
  }
}

TEST_F(BridgeTest, APluginThatWritesNothingSendsNothing) {
  hooks.serve = [](const host::Context&, host::ResponseWriter& w, host::Request&) {
    w.Headers().Set("X-Unsent", "1");
  };
  auto h = serve(5, "");
  // Status 0 tells Go that the plugin sent no answer. Headers go out with the first write or
  // status, so the one set here is dropped.
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.headers.empty());
  EXPECT_TRUE(h.written.empty());
}

TEST_F(BridgeTest, BodyFailuresReachThePluginAsTexts) {
  std::string seen;
  hooks.serve = [&](const host::Context&, host::ResponseWriter& w, host::Request& r) {
    char buf[8];
    std::expected<std::size_t, std::string> n;
    // Ends on an error or on 0 bytes. The value is looked at only when there is one, and the last
    // result stays in n for the line below.
    while ((n = r.Body->Read(buf)) && *n > 0) {
    }
    seen = n ? "end" : n.error();
    (void)w.Write("x");  // a write without a status sends 200 first
  };
  // Four bytes arrive before the failure, so the error comes up in the middle of the body, after a
  // read that worked.
  auto h = serve(2, "0123456789", 4);
  EXPECT_EQ(seen, "connection reset");
  EXPECT_EQ(h.status, 200);
}

TEST_F(BridgeTest, FailuresInThePluginStillAnswer) {
  hooks.serve = [](const host::Context&, host::ResponseWriter&, host::Request&) {
    throw std::runtime_error("bad");
  };
  auto h = serve(3, "");
  // Nothing had been written yet, so the bridge can still give a whole answer of its own in place
  // of the exception.
  EXPECT_EQ(h.status, 500);
  EXPECT_EQ(h.written, "internal error\n");

  // A malformed request head never reaches the plugin.
  bool called = false;
  hooks.serve = [&](const host::Context&, host::ResponseWriter&, host::Request&) { called = true; };
  h = serve(4, "", std::string::npos, encode({"only", "two"}));
  EXPECT_FALSE(called);
  EXPECT_EQ(h.status, 500);
}

// Eight requests run at once, each changing threads on every step, and each must echo its own
// letter a thousand times. A read position, buffer or answer shared between requests would mix the
// letters.
TEST_F(BridgeTest, OverlappingRequestsKeepTheirOwnBodies) {
  hooks.serve = [](const host::Context&, host::ResponseWriter& w, host::Request& r) {
    std::string body;
    char buf[5];
    for (auto n = r.Body->Read(buf); n && *n > 0; n = r.Body->Read(buf)) body.append(buf, *n);
    w.WriteHeader(200);
    (void)w.Write(body);
  };
  constexpr int kThreads = 8;
  {
    std::lock_guard lock(fake.mu);
    for (int i = 0; i < kThreads; ++i) {
      // Filled before the threads start, so no thread reads a body that is half set up.
      auto& h = fake.http[static_cast<std::uintptr_t>(100 + i)];
      h = FakeGo::Http{};
      h.body = std::string(1000, static_cast<char>('a' + i));
    }
  }
  const std::string head = encode({"r", "s", "GET", "/", ""});
  std::vector<std::thread> threads;
  // Sized in advance: each thread writes one element of its own, and the vector does not grow
  // while they run.
  std::vector<Answer> answers(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] =
          drive(static_cast<std::uintptr_t>(100 + i), head, true);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].written,
              std::string(1000, static_cast<char>('a' + i)));
}

}  // namespace

// Requests that wait for each other come back to Go as steps, so one thread serves them all: a
// request waiting for a batch led by another (the leader out on a host call), and one polling
// for what another request does.
TEST_F(BridgeTest, RequestsWaitForEachOtherAsStepsNotOnTheirThread) {
  pb_set_handles(1, 1);
  answerWithOk();
  // These are shared by the requests without a lock, because the test runs all of them on its own
  // thread and switches only at a step.
  base::GroupCommit<int> batches;
  std::vector<std::vector<int>> committed;
  bool flag = false;
  hooks.serve = [&](const host::Context& c, host::ResponseWriter& w, host::Request&) {
    if (c.RequestId == "poll") {
      int turns = 0;
      while (!flag) {
        // Hands control back as a yield step and returns true when resumed, so turns counts the
        // resumes it took until the flag was set.
        ASSERT_TRUE(base::GiveWay());
        ++turns;
      }
      (void)w.Write("polled " + std::to_string(turns));
      return;
    }
    if (c.RequestId == "set") {
      flag = true;
      return;
    }
    // The batch holds pointers to jobs like this one, on the stack of a waiting request. That
    // works because Submit does not return until the job's batch is done.
    int job = c.RequestId == "lead" ? 1 : 2;
    ASSERT_TRUE(batches.Submit(job, [&](std::span<int* const> batch) noexcept {
      std::vector<int> ids;
      for (int* j : batch) ids.push_back(*j);
      committed.push_back(ids);
      (void)hooks.api->KVSet("k", "v");  // the leader is out on a host call meanwhile
    }));
    (void)w.Write("done " + std::to_string(job));
  };
  // Keeps a request's step, code and head between calls, so the test can leave one request
  // standing and advance another.
  struct Req {
    std::string id;
    std::uintptr_t call;
    std::string head;
    pb_step step{};
    int code = -1;
  };
  auto start = [](Req& r) {
    r.head = encode({r.id, "s", "GET", "/", ""});
    r.code = pb_serve_http(r.call, r.head.data(), r.head.size(), &r.step);
  };
  auto readied = [](std::uintptr_t call) {
    std::lock_guard lock(fake.mu);
    return fake.readied[call];
  };
  Req lead{"lead", 21, {}}, waiter{"wait", 22, {}}, poll{"poll", 23, {}}, set{"set", 24, {}};
  start(lead);
  // The lead's batch was taken when its commit began and is now held open by the unfinished KVSet.
  ASSERT_EQ(lead.code, PB_STEP_HOST_CALL);
  EXPECT_EQ(lead.step.op, PB_OP_KV_SET);
  start(waiter);
  // Its job came too late for the open batch. The operation is 0 because Go has nothing to do for
  // it but wait until it is readied.
  ASSERT_EQ(waiter.code, PB_STEP_WAIT);
  EXPECT_EQ(waiter.step.op, 0);
  EXPECT_EQ(readied(22), 0);
  start(poll);
  ASSERT_EQ(poll.code, PB_STEP_YIELD);
  // The flag is still unset, so this resume makes turns 1 and the request yields again.
  poll.code = pb_resume(&poll.step, 0, nullptr, 0);
  ASSERT_EQ(poll.code, PB_STEP_YIELD);

  // The leader's commit ends: its waiter is readied, then goes on in a batch of its own.
  lead.code = pb_resume(&lead.step, PB_OK, nullptr, 0);
  ASSERT_EQ(lead.code, PB_STEP_DONE);
  EXPECT_EQ(answerOf(lead.step.answer).written, "done 1");
  EXPECT_EQ(readied(22), 1);
  // Being readied does not run the waiter; the test resumes it, as Go would. It then leads its own
  // batch and leaves on its own host call.
  waiter.code = pb_resume(&waiter.step, 0, nullptr, 0);
  ASSERT_EQ(waiter.code, PB_STEP_HOST_CALL);
  waiter.code = pb_resume(&waiter.step, PB_OK, nullptr, 0);
  ASSERT_EQ(waiter.code, PB_STEP_DONE);
  EXPECT_EQ(answerOf(waiter.step.answer).written, "done 2");
  // Two batches of one job each: job 2 was not added to the batch that was already under way.
  EXPECT_EQ(committed, (std::vector<std::vector<int>>{{1}, {2}}));

  start(set);
  ASSERT_EQ(set.code, PB_STEP_DONE);
  (void)answerOf(set.step.answer);
  // The second resume makes turns 2, and the loop then finds the flag set, hence "polled 2".
  poll.code = pb_resume(&poll.step, 0, nullptr, 0);
  ASSERT_EQ(poll.code, PB_STEP_DONE);
  EXPECT_EQ(answerOf(poll.step.answer).written, "polled 2");
  EXPECT_EQ(readied(23), 0);  // giving way readies no one: Go looks again by itself
}
