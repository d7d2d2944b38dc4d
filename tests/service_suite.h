// A GoogleTest fixture whose suite shares one running service with a store.
#pragma once

#include "http_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

// Suite names the deriving fixture; Suite::tag names its folder,
// Suite::extra_keys, where it has one, adds config.json keys, and
// Suite::prepare(), where it has one, runs once the service is ready.
//
// The service is started by the suite's first test, in its SetUp, not in
// SetUpTestSuite: GoogleTest marks every test of a suite whose
// SetUpTestSuite failed as skipped, which ctest counts as no failure, so a
// service that did not start (or a prepare() that failed) would pass.
// A fixture with a SetUp of its own calls ServiceSuite::SetUp() first.
template <class Suite>
class ServiceSuite : public ::testing::Test {
protected:
    static inline std::filesystem::path base, root;
    static inline Service service;
    static inline int port = 0;
    static inline bool started = false, ready = false;

    void SetUp() override
    {
        if (!started) {
            started = true;
            start_suite();
            ready = ready && !HasFailure();
        }
        ASSERT_TRUE(ready) << "the suite's service did not start or its preparation failed";
    }

    static void TearDownTestSuite()
    {
        if (started) {
            EXPECT_EQ(service.stop(SIGTERM), 0);
        }
        if (!base.empty())
            std::filesystem::remove_all(base);
    }

private:
    static void start_suite()
    {
        std::string extra = "{}";
        if constexpr (requires { Suite::extra_keys; })
            extra = Suite::extra_keys;
        StoreService s = start_with_store(Suite::tag, false, extra);
        base = s.base;
        root = s.root;
        service = std::move(s.service);
        port = s.port;
        ASSERT_TRUE(service.wait_ready()) << service.err();
        if constexpr (requires { Suite::prepare(); })
            Suite::prepare();
        ready = true;
    }
};
