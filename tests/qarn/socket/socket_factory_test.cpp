/*
 * Checks which layers the factory stacks on each other and in what order, without connecting
 * anything. Each stack is read back through its JSON, where "sock" leads from one layer to the
 * layer below. The first test compares only the layer names, and the second reads the fields of a
 * plain stack.
 */
#include "qarn/util/metrics.h"
#include "qarn/socket/socket_factory.h"
#include "tests/qarn/socket/socket_test_util.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

using names = std::vector<std::string>;

class SocketFactoryTest : public test::socket_test {};

TEST_F(SocketFactoryTest, StackOrderFollowsTheProxySettingAndTheSecureFlag)
{
	struct stack_case {
		std::string proxy;
		bool secure;
		// Top layer first, the order in which layer_names walks down.
		names expected;
	};
	// The secure flag and an https proxy each bring their own "ssl" layer, so with both set it
	// appears twice: above "proxy" and below it.
	const std::vector<stack_case> cases = {
		{"", false, {"stats", "tcp_socket"}},
		{"", true, {"ssl", "stats", "tcp_socket"}},
		{"http://proxy:3128", false, {"proxy", "stats", "tcp_socket"}},
		{"http://proxy:3128", true, {"ssl", "proxy", "stats", "tcp_socket"}},
		{"https://proxy", false, {"proxy", "ssl", "stats", "tcp_socket"}},
		{"https://proxy", true, {"ssl", "proxy", "ssl", "stats", "tcp_socket"}},
		// Only exactly "https" puts TLS under the proxy.
		{"HTTPS://proxy", true, {"ssl", "proxy", "stats", "tcp_socket"}},
		{"proxy:3128", false, {"proxy", "stats", "tcp_socket"}},
		{"socks5://proxy", false, {"proxy", "stats", "tcp_socket"}},
	};
	for (const stack_case &c : cases) {
		SCOPED_TRACE(c.proxy + (c.secure ? " secure" : ""));
		EXPECT_EQ(layer_names(*make_stack(c.secure, c.proxy)), c.expected);
		names without_stats = c.expected;
		std::erase(without_stats, "stats");
		// False passes a null metrics pointer. Only "stats" may vanish: {"ssl", "stats",
		// "tcp_socket"} becomes {"ssl", "tcp_socket"}.
		EXPECT_EQ(layer_names(*make_stack(c.secure, c.proxy, false)), without_stats);
	}
}

TEST_F(SocketFactoryTest, PlainStackJsonNestsTheTcpSocket)
{
	const auto stack = make_stack(false);
	const json_ptr json = stack->to_json();
	const std::vector<std::pair<const char *, std::string>> expected = {
		{"name", "stats"}, {"state", "CLOSED"}, {"state_int", "0"}};
	for (const auto &[key, value] : expected) {
		json_object *member = nullptr;
		ASSERT_TRUE(json_object_object_get_ex(json.get(), key, &member)) << key;
		EXPECT_EQ(json_object_get_string(member), value) << key;
	}
	json_object *ffl = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(json.get(), "ffl", &ffl));
	EXPECT_NE(std::string(json_object_get_string(ffl)).find("socket_factory.cpp"), std::string::npos);
	json_object *tcp = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(json.get(), "sock", &tcp));
	json_object *fd = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(tcp, "fd", &fd));
	// Nothing has called connect_to, so there is no descriptor yet.
	EXPECT_EQ(json_object_get_int(fd), -1);
}

} // namespace
} // namespace qarn
