/*
 * Checks the locator's lookup rules with a type that counts its own constructions: a factory stays
 * idle until the first lookup, an unregistered type gives null, and a ready-made instance
 * displaces a factory. The locator's map and the counter are shared by the whole process, so the
 * fixture resets them before each test.
 */
#include "binding/service_locator.h"

#include <gtest/gtest.h>

namespace {

struct Counter {
  static inline int made = 0;
  Counter() { ++made; }
  int value = 7;
};

class ServiceLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirel::ServiceLocator::reset();
    Counter::made = 0;
  }
  void TearDown() override { mirel::ServiceLocator::reset(); }
};

TEST_F(ServiceLocatorTest, FactoryRunsOnlyAtFirstLookupAndServesOneInstance) {
  mirel::ServiceLocator::putFactory<Counter>([] { return std::make_unique<Counter>(); });
  EXPECT_EQ(Counter::made, 0);
  Counter* first = mirel::ServiceLocator::find<Counter>();
  Counter* second = mirel::ServiceLocator::find<Counter>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Counter::made, 1);
}

TEST_F(ServiceLocatorTest, UnregisteredTypeIsNotFound) {
  EXPECT_EQ(mirel::ServiceLocator::find<Counter>(), nullptr);
  EXPECT_FALSE(mirel::ServiceLocator::has<Counter>());
}

TEST_F(ServiceLocatorTest, PutReplacesAnEarlierRegistration) {
  mirel::ServiceLocator::putFactory<Counter>([] { return std::make_unique<Counter>(); });
  auto ready = std::make_unique<Counter>();
  ready->value = 42;
  mirel::ServiceLocator::put(std::move(ready));
  EXPECT_EQ(mirel::ServiceLocator::find<Counter>()->value, 42);
  // The one construction is the make_unique above; a run of the replaced factory would make it 2.
  EXPECT_EQ(Counter::made, 1);
}

}  // namespace
