// The transaction of a request is ended whatever leaves the request: a throw between its begin and
// its end rolls it back and takes it out of the application's transaction table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/service/Front.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace {

TEST(RequestTransactionTest, AThrowRollsTheTransactionBackAndAnEndedOneIsLeftAlone) {
  kavrin::testing::TestDataDir data;
  const std::string addr = "127.0.0.1:1713";
  data.CreateDatabase(addr, "zezivazurazir", "pw#1");
  ASSERT_TRUE(kavrindriver::RegisterDriver());
  auto& mgr = graphqlresolve::appDBManager();
  ASSERT_TRUE(mgr.OpenAppDB("txapp", "kavrin", "zezivazurazir/pw#1@" + addr));

  // Thrown between begin and end: nothing stays registered under the id.
  try {
    fennservice::RequestTransaction t("txapp");
    ASSERT_TRUE(t.Begin("t1"));
    throw std::runtime_error("injected");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(mgr.getTransTx("t1", "txapp"), nullptr);

  // Ended by the request itself (here: still open, as if the request had not ended it): the guard
  // does not end it again.
  {
    fennservice::RequestTransaction t("txapp");
    ASSERT_TRUE(t.Begin("t2"));
    t.Ended();
  }
  EXPECT_NE(mgr.getTransTx("t2", "txapp"), nullptr);
  EXPECT_TRUE(mgr.CommitTransaction("t2", "txapp"));

  // Many thrown requests in a row never run the pool dry.
  for (int i = 0; i < 3 * graphqlresolve::AppDBManager::kMaxOpenConns; ++i) {
    try {
      fennservice::RequestTransaction t("txapp");
      ASSERT_TRUE(t.Begin("r" + std::to_string(i))) << i;
      throw std::runtime_error("injected");
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace
