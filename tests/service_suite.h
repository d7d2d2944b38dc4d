// A GoogleTest fixture whose suite shares one running service with a store.
#pragma once

#include "http_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

// Suite names the deriving fixture; Suite::tag names its folder,
// Suite::extra_keys, where it has one, adds config.json keys, and
// Suite::prepare(), where it has one, runs once the service is ready.
template <class Suite>
class ServiceSuite : public ::testing::Test {
protected:
    static inline std::filesystem::path base, root;
    static inline Service service;
    static inline int port = 0;

    static void SetUpTestSuite()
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
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(service.stop(SIGTERM), 0);
        std::filesystem::remove_all(base);
    }
};
