/*
 * Starts a server, asks for the core v1 discovery path through a client and expects status 200.
 */
#include "Support.hpp"

#include <gtest/gtest.h>

namespace kelpforge::testsupport::apiserver::testing {
namespace {

TEST(ApiServerSmoke, Discovery) {
    ApiServer server;
    Client client(server);
    auto reply = client.send("GET", "/api/v1");
    ASSERT_EQ(reply.status, 200) << reply.body;
}

} // namespace
} // namespace kelpforge::testsupport::apiserver::testing
