// End-to-end tests between qzmsg processes: delivery, filters, presence, signals, send's
// outcomes, chat through a pipe, usage failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qzmsg_fixture.h"

namespace qz_test {
namespace {

TEST_P(QzmsgTest, SendReachesListenerAndCountEndsIt) {
  const std::string sys = Name("erp");
  json ready;
  ChildProcess* ann =
      StartListen("ann", sys, "sales", &ready, {"--count", "1", "--full-name", "Ann Example"});
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ready["ip"], "127.0.0.1");
  const int port = ready["port"];
  const int key = ready["key"];
  EXPECT_GT(port, 0);
  std::optional<Row> row = table_->RowWithKey(key);
  ASSERT_TRUE(row) << "no row with the ready line's key " << key;
  EXPECT_EQ(row->user, "ann");
  EXPECT_EQ(row->port, std::to_string(port));
  EXPECT_EQ(row->full_name, "Ann Example");

  const RunResult sent = Send("bob", Name("crm"), "desk", {"--to-sys", sys, "grüße, ann"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err, "");

  std::optional<json> message = NextMessage(*ann);
  ASSERT_TRUE(message) << ann->stderr_text();
  EXPECT_EQ((*message)["msg"], "grüße, ann");
  EXPECT_EQ((*message)["user"], "bob");
  EXPECT_EQ((*message)["sys"], Name("crm"));
  EXPECT_EQ((*message)["mod"], "desk");
  EXPECT_EQ(ann->Wait(kExitTimeout), 0) << ann->stderr_text();
  EXPECT_FALSE(table_->RowWithKey(key)) << "the row outlived the logout";
}

TEST_P(QzmsgTest, EachFilterReachesOnlyTheMatchingListener) {
  const std::string sys_a = Name("sysA"), sys_b = Name("sysB");
  struct Listener {
    std::string user, sys, mod, expected;
    ChildProcess* process = nullptr;
    int port = 0;
  };
  std::vector<Listener> listeners = {{"ann", sys_a, "modA", "for ann"},
                                     {"ben", sys_b, "modA", "for sysB"},
                                     {"cat", sys_a, "modB", "for modB"}};
  for (Listener& l : listeners) {
    json ready;
    l.process = StartListen(l.user, l.sys, l.mod, &ready);
    ASSERT_NE(l.process, nullptr);
    l.port = ready["port"];
  }
  const std::string sender_sys = Name("sysS");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--to-user", "ann", "--to-sys", sys_a, "for ann"},
                                             {"--to-sys", sys_b, "for sysB"},
                                             {"--to-mod", "modB", "--to-sys", sys_a, "for modB"}}) {
    const RunResult sent = Send("dan", sender_sys, "modS", args);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  // A last payload from a plain socket marks the end of what each listener was sent.
  const std::string end = std::string("YHend") + kSep + "test" + kSep + kSep + kSep + "0";
  for (Listener& l : listeners) ASSERT_TRUE(DeliverPayload(l.port, end));

  for (Listener& l : listeners) {
    std::vector<std::string> received;
    while (std::optional<json> m = NextMessage(*l.process)) {
      if ((*m)["msg"] == "end") break;
      received.push_back((*m)["msg"]);
      EXPECT_EQ((*m)["user"], "dan");
    }
    l.process->Signal(SIGTERM);
    for (const json& m : RemainingMessages(*l.process)) received.push_back(m["msg"]);
    EXPECT_EQ(received, std::vector<std::string>{l.expected}) << "listener " << l.user;
    EXPECT_EQ(l.process->Wait(kExitTimeout), 0) << l.process->stderr_text();
  }
}

TEST_P(QzmsgTest, WhoListsEveryLogin) {
  const std::string sys = Name("erp");
  json ann_ready, ben_ready;
  ASSERT_NE(StartListen("ann", sys, "sales", &ann_ready, {"--full-name", "Ann Example"}), nullptr);
  ASSERT_NE(StartListen("ben", sys, "stock", &ben_ready, {"--full-name", "Ben Beispiel"}), nullptr);

  const RunResult who = RunToEnd(Args("who", {"--json"}), kExitTimeout);
  ASSERT_EQ(who.exit_code, 0) << who.err;
  std::map<std::string, json> by_user;
  std::istringstream lines(who.out);
  for (std::string line; std::getline(lines, line);) {
    std::optional<json> row = ParseJson(line);
    ASSERT_TRUE(row) << "not JSON: " << line;
    if ((*row)["sys"] == sys) by_user[(*row)["user"]] = *row;
  }
  ASSERT_EQ(by_user.size(), 2u) << who.out;
  const std::regex login_time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (const auto& [user, ready, full_name, mod] :
       {std::tuple{"ann", ann_ready, "Ann Example", "sales"},
        std::tuple{"ben", ben_ready, "Ben Beispiel", "stock"}}) {
    const json& row = by_user[user];
    EXPECT_EQ(row["event"], "row");
    EXPECT_EQ(row["full_name"], full_name);
    EXPECT_EQ(row["mod"], mod);
    EXPECT_EQ(row["ip"], "127.0.0.1");
    EXPECT_EQ(row["port"], ready["port"]);
    EXPECT_EQ(row["key"], ready["key"]);
    EXPECT_TRUE(std::regex_match(row["login_time"].get<std::string>(), login_time))
        << row["login_time"];
  }

  const RunResult table = RunToEnd(Args("who", {}), kExitTimeout);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.rfind("USER", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("Ann Example"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Ben Beispiel"), std::string::npos) << table.out;
}

TEST_P(QzmsgTest, ShutdownSignalsLogOut) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    json ready;
    ChildProcess* ann = StartListen("ann", Name("erp"), "sales", &ready);
    ASSERT_NE(ann, nullptr);
    ASSERT_TRUE(table_->RowWithKey(ready["key"]));
    ann->Signal(signal_number);
    EXPECT_EQ(ann->Wait(kExitTimeout), 0) << strsignal(signal_number) << ann->stderr_text();
    EXPECT_FALSE(table_->RowWithKey(ready["key"])) << strsignal(signal_number);
  }
}

// The payload on the wire, byte for byte, as a peer of another implementation reads it.
TEST_F(QzmsgSqliteTest, PlainPeerReceivesTheExactPayload) {
  std::unique_ptr<PlainPeer> peer = PlainPeer::Listen();
  ASSERT_NE(peer, nullptr);
  const std::string sys = Name("peer");
  ASSERT_GT(table_->Insert("peer", "127.0.0.1", std::to_string(peer->port()), sys, "m"), 0);

  const RunResult sent = Send("snd", Name("erp"), "desk", {"--json", "--to-sys", sys, "hi ü"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::optional<json> ready = ParseJson(sent.out.substr(0, sent.out.find('\n')));
  ASSERT_TRUE(ready) << sent.out;

  const std::optional<std::string> payload = peer->ReceiveOne(kMessageTimeout);
  ASSERT_TRUE(payload) << "nothing arrived at the plain peer";
  const std::string expected = "YHhi \xC3\xBC" + std::string(1, kSep) + "snd" + kSep + Name("erp") +
                               kSep + "desk" + kSep + std::to_string((*ready)["key"].get<int>());
  EXPECT_EQ(*payload, expected);
}

TEST_F(QzmsgSqliteTest, ListenPrintsAPlainPeersPayload) {
  json ready;
  ChildProcess* ann = StartListen("ann", Name("erp"), "sales", &ready);
  ASSERT_NE(ann, nullptr);
  const int port = ready["port"];
  // Notices and unknown kinds raise nothing; only the message that follows them is printed.
  ASSERT_TRUE(DeliverPayload(port, "INsomeone"));
  ASSERT_TRUE(DeliverPayload(port, std::string("yhlower") + kSep + "x" + kSep + "y" + kSep + "z"));
  ASSERT_TRUE(DeliverPayload(
      port, std::string("YHfrom a peer") + kSep + "pu" + kSep + "ps" + kSep + "pm" + kSep + "42"));
  std::optional<json> message = NextMessage(*ann);
  ASSERT_TRUE(message) << ann->stderr_text();
  EXPECT_EQ(*message, (json{{"event", "message"},
                            {"msg", "from a peer"},
                            {"user", "pu"},
                            {"sys", "ps"},
                            {"mod", "pm"}}));
  ann->Signal(SIGTERM);
  EXPECT_TRUE(RemainingMessages(*ann).empty());
  EXPECT_EQ(ann->Wait(kExitTimeout), 0);
}

// A row left by a client that is gone (nothing listens at its port) costs that delivery only.
TEST_F(QzmsgSqliteTest, StaleRowDoesNotStopTheOthers) {
  const std::string sys = Name("erp");
  const int dead_port = UnusedLoopbackPort();
  ASSERT_GT(dead_port, 0);
  ASSERT_GT(table_->Insert("ghost", "127.0.0.1", std::to_string(dead_port), sys, "sales"), 0);
  json ready;
  ChildProcess* ann = StartListen("ann", sys, "sales", &ready);
  ASSERT_NE(ann, nullptr);

  const RunResult sent = Send("bob", Name("crm"), "desk", {"--to-sys", sys, "still there?"});
  EXPECT_EQ(sent.exit_code, 4) << "the dead row's delivery failed; " << sent.err;
  EXPECT_NE(sent.err.find("ghost@" + sys + "/sales at 127.0.0.1:" + std::to_string(dead_port)),
            std::string::npos)
      << sent.err;
  EXPECT_NE(sent.err.find("10061"), std::string::npos) << "refused, with the control's number";
  std::optional<json> message = NextMessage(*ann);
  ASSERT_TRUE(message) << ann->stderr_text();
  EXPECT_EQ((*message)["msg"], "still there?");
}

TEST_F(QzmsgSqliteTest, APasswordNeverReachesTheTerminal) {
  // Nothing listens on port 1 of loopback: the connection fails at once.
  for (const std::string& uri :
       {std::string("postgresql://qz:s3cret@127.0.0.1:1/qz"),
        std::string("postgresql://qz@127.0.0.1:1/qz?password=s3cret"),
        std::string("postgres://qz:s3cret@127.0.0.1:1/qz?password=s3cret")}) {
    const RunResult who = RunToEnd({QZMSG_PATH, "who", "--db", uri}, kExitTimeout);
    EXPECT_NE(who.exit_code, 0);
    EXPECT_EQ(who.err.find("s3cret"), std::string::npos) << who.err;
    EXPECT_NE(who.err.find("***"), std::string::npos) << who.err;
    EXPECT_NE(who.err.find("127.0.0.1:1"), std::string::npos) << "the rest is shown: " << who.err;
  }
}

TEST_F(QzmsgSqliteTest, SendTellsEachOutcomeAndNeverLogsOutARunningClient) {
  const std::string sys = Name("erp");
  json ready;
  // bob listens with the default module; a send as bob from this machine must leave that be.
  ChildProcess* bob = StartListen("bob", sys, "chat", &ready);
  ASSERT_NE(bob, nullptr);
  const auto as_bob = [&sys](std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"--user", "bob", "--sys", sys});
    return rest;
  };

  RunResult sent = RunToEnd(Args("send", as_bob({"--json", "--to-mod", "chat", "-"})), kExitTimeout,
                            "from a pipe\n");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::vector<json> deliveries;
  std::istringstream lines(sent.out);
  for (std::string line; std::getline(lines, line);) {
    std::optional<json> event = ParseJson(line);
    if (event && (*event)["event"] == "delivery") deliveries.push_back(*event);
  }
  ASSERT_EQ(deliveries.size(), 1u) << sent.out;
  EXPECT_EQ(deliveries[0]["user"], "bob");
  EXPECT_EQ(deliveries[0]["mod"], "chat");
  EXPECT_EQ(deliveries[0]["port"], ready["port"]);
  EXPECT_EQ(deliveries[0]["sent"], true);
  std::optional<json> message = NextMessage(*bob);
  ASSERT_TRUE(message) << bob->stderr_text();
  EXPECT_EQ((*message)["msg"], "from a pipe");

  // bob's listen row survived the send's login: a second message still reaches it.
  sent = RunToEnd(Args("send", as_bob({"--to-mod", "chat", "again"})), kExitTimeout);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  message = NextMessage(*bob);
  ASSERT_TRUE(message) << bob->stderr_text();
  EXPECT_EQ((*message)["msg"], "again");

  // Nobody matched; a text receivers would drop is refused before anything is sent.
  sent = RunToEnd(Args("send", as_bob({"--to-user", "nobody", "hello?"})), kExitTimeout);
  EXPECT_EQ(sent.exit_code, 3) << sent.err;
  EXPECT_NE(sent.err.find("no presence row matched"), std::string::npos) << sent.err;
  sent = RunToEnd(Args("send", as_bob({"-"})), kExitTimeout, std::string(2 << 20, 'x'));
  EXPECT_EQ(sent.exit_code, 2) << sent.err;
  EXPECT_NE(sent.err.find("at most 1 MiB"), std::string::npos) << sent.err;
}

TEST_F(QzmsgSqliteTest, ChatThroughAPipe) {
  const std::string sys = Name("erp");
  json lee_ready;
  ChildProcess* lee = StartListen("lee", sys, "sales", &lee_ready);
  ASSERT_NE(lee, nullptr);

  ChildProcess* cho = Start("chat", Login("cho", sys, "chat"));
  ASSERT_NE(cho, nullptr);
  const std::optional<std::string> banner = cho->ReadLine(kStartTimeout);
  ASSERT_TRUE(banner) << cho->stderr_text();
  // Every line shown carries the local time of day.
  EXPECT_TRUE(std::regex_search(*banner, std::regex("^\\d\\d:\\d\\d:\\d\\d logged in as cho@" +
                                                    sys + "/chat at 127\\.0\\.0\\.1:")))
      << *banner;

  std::vector<std::string> shown;  // what chat printed, for the count of echoes below
  auto read_until = [&](const std::string& text) {
    return ReadUntil(*cho, text, kMessageTimeout, &shown).has_value();
  };

  ASSERT_TRUE(cho->Write("/who\n"));
  EXPECT_TRUE(read_until("lee")) << cho->stderr_text();

  ASSERT_TRUE(cho->Write("/to lee just for you\n"));
  std::optional<json> message = NextMessage(*lee);
  ASSERT_TRUE(message) << cho->stderr_text();
  EXPECT_EQ(*message, (json{{"event", "message"},
                            {"msg", "just for you"},
                            {"user", "cho"},
                            {"sys", sys},
                            {"mod", "chat"}}));

  const RunResult sent = Send("sam", Name("crm"), "desk", {"--to-user", "cho", "ping cho"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(read_until("[sam@" + Name("crm") + "/desk] ping cho")) << cho->stderr_text();

  ASSERT_TRUE(cho->Write("/to\n/nonsense\n"));
  if (!shared_db_) {
    // A plain line goes to every login: lee, and cho itself, whose copy is not shown again.
    ASSERT_TRUE(cho->Write("hello all\n"));
    message = NextMessage(*lee);
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["msg"], "hello all");
    EXPECT_TRUE(read_until("[cho@" + sys + "/chat] hello all"));
  }

  cho->CloseStdin();
  ASSERT_EQ(cho->Wait(kExitTimeout), 0) << cho->stderr_text();
  std::istringstream rest(cho->unread_stdout());
  for (std::string line; std::getline(rest, line);) shown.push_back(line);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [](const std::string& line) {
                            return line.find("] hello all") != std::string::npos;
                          }),
            shared_db_ ? 0 : 1);
  EXPECT_NE(cho->stderr_text().find("usage: /to USER text"), std::string::npos);
  EXPECT_NE(cho->stderr_text().find("unknown command /nonsense"), std::string::npos);
  for (const Row& row : table_->Rows()) EXPECT_NE(row.user, "cho") << "chat left its row";
}

#ifdef QZ_E2E_WITH_POSTGRESQL
INSTANTIATE_TEST_SUITE_P(Backends, QzmsgTest, testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);
#else
INSTANTIATE_TEST_SUITE_P(Backends, QzmsgTest, testing::Values(Backend::kSqlite), BackendName);
#endif

// Usage and setup failures: a non-zero exit and exactly one line on stderr.
TEST(QzmsgFailures, ReportOneLineAndExitNonZero) {
  const std::string missing = "sqlite:/nonexistent-" + std::to_string(getpid()) + "/x.db";
  const std::vector<std::vector<std::string>> cases = {
      {"send", "--db", missing},
      {"listen", "--count", "many"},
      {"listen", "--local-ip", "localhost"},
      {"bogus"},
      {},
      {"listen", "--db", missing, "--local-ip", "127.0.0.1"},
      {"who", "--db", missing},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> argv = {QZMSG_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    const RunResult run = RunToEnd(argv, kExitTimeout);
    ASSERT_TRUE(run.exit_code) << shown << "did not end";
    EXPECT_NE(*run.exit_code, 0) << shown;
    EXPECT_EQ(run.err.rfind("qzmsg: ", 0), 0u) << shown << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << run.err;
  }
  const RunResult help = RunToEnd({QZMSG_PATH, "send", "--help"}, kExitTimeout);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--to-user"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace qz_test
