// What only the PostgreSQL backend does: reconnecting after the server went away, schemas for
// sysMSSQLUses, the client encoding, the socket URI.
#include <chrono>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "postgres_server.h"
#include "qzpub.h"
#include "test_support.h"

namespace qzpub_test {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    server_ = SharedPostgresServer(&why_not);
    if (server_ == nullptr) {
      if (ServerRequired()) FAIL() << "PostgreSQL server needed (CI=true): " << why_not;
      GTEST_SKIP() << "no PostgreSQL server for the tests: " << why_not;
    }
    const int32_t admin = Connect(server_->Uri());
    ASSERT_EQ(odbc_ExecSQL(admin, "DROP TABLE IF EXISTS YHDL"), 1) << qzpub_LastError();
    ASSERT_EQ(odbc_ExecSQL(admin, "DROP SCHEMA IF EXISTS qz_sys CASCADE"), 1);
    ASSERT_EQ(qzpub_Disconnect(admin), 1);
  }

  static int32_t Connect(const std::string& uri) {
    const int32_t h = qzpub_Connect(uri.c_str());
    EXPECT_GT(h, 0) << uri << ": " << qzpub_LastError();
    return h;
  }

  PostgresServer* server_ = nullptr;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(PostgresTest, CallsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  const int32_t h = Connect(server_->Uri());
  YHDLRecord before = Record("before");
  ASSERT_EQ(userYHDL_Insert(h, &before), 1) << qzpub_LastError();

  ASSERT_TRUE(server_->Stop()) << server_->log();
  // The connection is gone, and reconnecting is refused: each call fails, and promptly (a
  // generous bound, far below what a hung call would take).
  const auto start = std::chrono::steady_clock::now();
  YHDLRecord during = Record("during");
  EXPECT_LT(userYHDL_Insert(h, &during), 0);
  EXPECT_EQ(during.YH00, 0);
  char buffer[QZPUB_DATE_BUFFER_SIZE] = {};
  EXPECT_LT(odbc_GetSysDateStr(h, buffer), 0);
  EXPECT_THAT(qzpub_LastError(), HasSubstr("reconnecting failed"));
  YHDLRecord r;
  EXPECT_LT(userYHDL_GetFirst(h, &r, ""), 0);
  EXPECT_LT(SecondsSince(start), 20.0);

  ASSERT_TRUE(server_->Restart()) << server_->log();
  YHDLRecord after = Record("after");
  EXPECT_EQ(userYHDL_Insert(h, &after), 1) << qzpub_LastError();
  EXPECT_THAT(ScanKeys(h, ""), ElementsAre(before.YH00, after.YH00));
  EXPECT_EQ(qzpub_Disconnect(h), 1);
}

TEST_F(PostgresTest, AReadAfterAnUnnoticedRestartSucceedsAtOnce) {
  const int32_t h = Connect(server_->Uri());
  YHDLRecord row = Record("a");
  ASSERT_EQ(userYHDL_Insert(h, &row), 1);
  ASSERT_TRUE(server_->Stop()) << server_->log();
  ASSERT_TRUE(server_->Restart()) << server_->log();
  // The old connection is dead; the scan finds out, reconnects and runs again.
  EXPECT_THAT(ScanKeys(h, ""), ElementsAre(row.YH00)) << qzpub_LastError();
  EXPECT_EQ(qzpub_Disconnect(h), 1);
}

// Cuts the backend of every connection whose application_name is name, from another
// connection, and waits until it is gone.
void TerminateBackends(const std::string& admin_uri, const std::string& name) {
  const int32_t admin = qzpub_Connect(admin_uri.c_str());
  ASSERT_GT(admin, 0) << qzpub_LastError();
  const std::string sql =
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = '" +
      name + "'";
  ASSERT_EQ(odbc_ExecSQL(admin, sql.c_str()), 1) << qzpub_LastError();
  ASSERT_EQ(qzpub_Disconnect(admin), 1);
}

TEST_F(PostgresTest, DeletesSurviveACutConnectionAndInsertsAreNotRunTwice) {
  const int32_t h = Connect(server_->Uri() + "?application_name=qzpub_cut");
  YHDLRecord a = Record("a"), b = Record("b"), c = Record("c");
  for (YHDLRecord* r : {&a, &b, &c}) ASSERT_EQ(userYHDL_Insert(h, r), 1) << qzpub_LastError();

  // LogOut's delete by key, then the delete statements of Init: each finds the idle
  // connection cut, reconnects and runs once more.
  TerminateBackends(server_->Uri(), "qzpub_cut");
  EXPECT_EQ(userYHDL_Delete(h, &a), 1) << qzpub_LastError();
  TerminateBackends(server_->Uri(), "qzpub_cut");
  EXPECT_EQ(odbc_ExecSQL(h, "delete YHDL where YH01='b'"), 1) << qzpub_LastError();
  EXPECT_THAT(ScanKeys(h, ""), ElementsAre(c.YH00));

  // An insert that lost its connection fails with the server's words; the next one works.
  TerminateBackends(server_->Uri(), "qzpub_cut");
  YHDLRecord lost = Record("lost");
  EXPECT_EQ(userYHDL_Insert(h, &lost), -1);
  EXPECT_THAT(qzpub_LastError(), AnyOf(HasSubstr("terminating connection due to administrator"),
                                       HasSubstr("server closed the connection unexpectedly")));
  YHDLRecord after = Record("after");
  ASSERT_EQ(userYHDL_Insert(h, &after), 1) << qzpub_LastError();
  EXPECT_THAT(ScanKeys(h, ""), ElementsAre(c.YH00, after.YH00));
  EXPECT_EQ(qzpub_Disconnect(h), 1);
}

TEST_F(PostgresTest, PermissionErrorsComeInTheServersWords) {
  const int32_t admin = Connect(server_->Uri());  // creates YHDL
  ASSERT_EQ(odbc_ExecSQL(admin,
                         "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'qz_ro') "
                         "THEN CREATE ROLE qz_ro LOGIN; END IF; END$$"),
            1)
      << qzpub_LastError();
  ASSERT_EQ(odbc_ExecSQL(admin, "GRANT SELECT ON YHDL TO qz_ro"), 1) << qzpub_LastError();
  YHDLRecord row = Record("a");
  ASSERT_EQ(userYHDL_Insert(admin, &row), 1) << qzpub_LastError();

  const std::string port = std::to_string(server_->port());
  const int32_t reader = Connect("postgresql://qz_ro@127.0.0.1:" + port + "/postgres");
  EXPECT_THAT(ScanKeys(reader, ""), ElementsAre(row.YH00));
  YHDLRecord mine = Record("b");
  EXPECT_EQ(userYHDL_Insert(reader, &mine), -1);
  EXPECT_THAT(qzpub_LastError(), HasSubstr("permission denied for table yhdl"));
  EXPECT_EQ(userYHDL_Delete(reader, &row), -1);
  EXPECT_THAT(qzpub_LastError(), HasSubstr("permission denied for table yhdl"));
  EXPECT_EQ(qzpub_Disconnect(reader), 1);

  EXPECT_LE(qzpub_Connect(("postgresql://postgres@127.0.0.1:" + port + "/no_such_db").c_str()), 0);
  EXPECT_THAT(qzpub_LastError(), HasSubstr("database \"no_such_db\" does not exist"));
  EXPECT_EQ(qzpub_Disconnect(admin), 1);
}

TEST_F(PostgresTest, EveryFormOfConnectionStringReachesTheServer) {
  const std::string port = std::to_string(server_->port());
  for (const std::string& uri :
       {"POSTGRESQL://postgres@127.0.0.1:" + port + "/postgres",
        "Postgres://postgres:unused@127.0.0.1:" + port + "/postgres",
        "host=127.0.0.1 port=" + port + " dbname=postgres user=postgres"}) {
    const int32_t h = Connect(uri);
    YHDLRecord r = Record("a");
    EXPECT_EQ(userYHDL_Insert(h, &r), 1) << uri << ": " << qzpub_LastError();
    EXPECT_EQ(qzpub_Disconnect(h), 1);
  }
}

TEST(PostgresUriTest, NoFailureShowsAPassword) {
  const std::string closed = std::to_string(UnusedLoopbackPort());
  for (const std::string& uri : {
           "POSTGRESQL://u:hunter2@127.0.0.1:" + closed + "/db",  // refused
           std::string("postgresql://u:hunter2@[::1/db"),         // libpq quotes the whole URI
           "postgresql://u@127.0.0.1:" + closed + "/db?password=hunter2%zz",
           "host=127.0.0.1 port=" + closed + " password=hunter2 user=u",
           "host=127.0.0.1 password=hunter2 battery port=" + closed,  // a blank in a password
           std::string("mysql://u:hunter2@h/db"),
       }) {
    EXPECT_LE(qzpub_Connect(uri.c_str()), 0) << uri;
    const std::string error = qzpub_LastError();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.find("battery"), std::string::npos) << error;
  }
}

TEST_F(PostgresTest, UsesSwitchesToAnExistingSchemaAndKeepsItAcrossReconnects) {
  const int32_t h = Connect(server_->Uri());
  YHDLRecord in_public = Record("public");
  ASSERT_EQ(userYHDL_Insert(h, &in_public), 1);
  ASSERT_EQ(odbc_ExecSQL(h, "CREATE SCHEMA qz_sys"), 1) << qzpub_LastError();
  ASSERT_EQ(odbc_ExecSQL(h,
                         "CREATE TABLE qz_sys.YHDL (YH00 integer GENERATED BY DEFAULT AS "
                         "IDENTITY PRIMARY KEY, YH01 text, YH02 text, YH03 text, YH04 text, "
                         "YH05 text, YH06 text, YH07 text, YH08 text)"),
            1)
      << qzpub_LastError();

  ASSERT_EQ(sysMSSQLUses(h, "qz_sys"), 1) << qzpub_LastError();
  EXPECT_THAT(ScanKeys(h, ""), IsEmpty());
  YHDLRecord in_schema = Record("schema");
  ASSERT_EQ(userYHDL_Insert(h, &in_schema), 1);
  EXPECT_THAT(ScanKeys(h, "YH01 = 'schema'"), ElementsAre(in_schema.YH00));

  // Another connection that did not switch sees the public table only.
  const int32_t other = Connect(server_->Uri());
  EXPECT_THAT(ScanKeys(other, ""), ElementsAre(in_public.YH00));
  EXPECT_EQ(qzpub_Disconnect(other), 1);

  ASSERT_TRUE(server_->Stop()) << server_->log();
  ASSERT_TRUE(server_->Restart()) << server_->log();
  EXPECT_THAT(ScanKeys(h, ""), ElementsAre(in_schema.YH00)) << qzpub_LastError();
  EXPECT_EQ(qzpub_Disconnect(h), 1);
}

TEST_F(PostgresTest, TextTravelsInTheClientEncoding) {
  // This process runs in a UTF-8 (or C) locale, so its default client encoding is UTF8; a URI
  // may name another. Latin-1 0xE9 and UTF-8 C3 A9 are the same character on the server.
  const int32_t latin1 = Connect(server_->Uri() + "?client_encoding=LATIN1");
  const int32_t utf8 = Connect(server_->Uri());
  YHDLRecord r = Record("caf\xe9");
  ASSERT_EQ(userYHDL_Insert(latin1, &r), 1) << qzpub_LastError();
  std::vector<YHDLRecord> rows = Scan(utf8, "YH01 = 'caf\xc3\xa9'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Get(rows[0].YH01), "caf\xc3\xa9");
  EXPECT_THAT(ScanKeys(latin1, "YH01 = 'caf\xe9'"), ElementsAre(r.YH00));
  // Bytes that are not text in the client encoding are refused, not stored mangled.
  YHDLRecord bad = Record("caf\xe9");
  EXPECT_LT(userYHDL_Insert(utf8, &bad), 0);
  EXPECT_EQ(qzpub_Disconnect(latin1), 1);
  EXPECT_EQ(qzpub_Disconnect(utf8), 1);
}

TEST_F(PostgresTest, TheUnixSocketReachesTheSameServer) {
  const int32_t tcp = Connect(server_->Uri());
  const int32_t local = Connect(server_->SocketUri());
  YHDLRecord r = Record("a");
  ASSERT_EQ(userYHDL_Insert(local, &r), 1);
  EXPECT_THAT(ScanKeys(tcp, ""), ElementsAre(r.YH00));
  EXPECT_EQ(qzpub_Disconnect(local), 1);
  EXPECT_EQ(qzpub_Disconnect(tcp), 1);
}

TEST_F(PostgresTest, NoServerAtTheAddressFailsPromptly) {
  const std::string uri =
      "postgresql://postgres@127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/postgres";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LE(qzpub_Connect(uri.c_str()), 0);
  EXPECT_THAT(qzpub_LastError(), HasSubstr("cannot connect"));
  EXPECT_LT(SecondsSince(start), 20.0);
  EXPECT_LE(qzpub_Connect("postgresql://127.0.0.1:notaport/x"), 0);
}

}  // namespace
}  // namespace qzpub_test
