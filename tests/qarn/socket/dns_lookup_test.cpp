#include "qarn/socket/dns_lookup.h"
#include "tests/qarn/socket/socket_test_util.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <optional>
#include <string>

namespace qarn {
namespace {

class DnsLookupTest : public test::socket_test {
protected:
	static std::string text(const json_ptr &json, const char *key)
	{
		json_object *value = nullptr;
		json_object_object_get_ex(json.get(), key, &value);
		return value != nullptr ? json_object_get_string(value) : "<missing>";
	}
	static json_object *endpoints(const json_ptr &json)
	{
		json_object *value = nullptr;
		json_object_object_get_ex(json.get(), "endpoints", &value);
		return value;
	}
	int socket_count()
	{
		const json_ptr json = loop->to_json();
		json_object *count = nullptr;
		json_object_object_get_ex(json.get(), "socket_count", &count);
		return json_object_get_int(count);
	}
};

TEST_F(DnsLookupTest, LocalhostResolvesToItsIpv4Address)
{
	const auto lookup = std::make_shared<qarn_dns_lookup>(*loop);
	std::optional<ret_t> result;
	std::string seen_in_callback;
	lookup->lookup("localhost", "8080", [&](ret_t r) {
		result = std::move(r);
		seen_in_callback = json_object_to_json_string(lookup->to_json().get());
	});
	// Listed among the loop's sockets while it runs.
	EXPECT_EQ(socket_count(), 1);
	EXPECT_NE(std::string(json_object_to_json_string(loop->to_json().get())).find("\"localhost\""),
		  std::string::npos);
	test::run_until(*loop, [&] { return result.has_value(); });
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(*result, ret_t{});
	EXPECT_NE(seen_in_callback.find("127.0.0.1"), std::string::npos) << seen_in_callback;
	EXPECT_EQ(lookup->state(), qarn_dns_lookup::FINISHED);
	EXPECT_EQ(socket_count(), 0);

	const json_ptr json = lookup->to_json();
	EXPECT_EQ(text(json, "host"), "localhost");
	EXPECT_EQ(text(json, "port"), "8080");
	EXPECT_EQ(text(json, "lookup_time").rfind("UTC:", 0), 0u);
	EXPECT_EQ(text(json, "resolved_time").rfind("UTC:", 0), 0u);
	json_object *list = endpoints(json);
	ASSERT_GE(json_object_array_length(list), 1u);
	for (size_t i = 0; i < json_object_array_length(list); ++i) {
		json_object *entry = json_object_array_get_idx(list, i);
		json_object *value = nullptr;
		json_object_object_get_ex(entry, "is_v4", &value);
		EXPECT_TRUE(json_object_get_boolean(value));
		json_object_object_get_ex(entry, "is_v6", &value);
		EXPECT_FALSE(json_object_get_boolean(value));
		json_object_object_get_ex(entry, "port", &value);
		EXPECT_TRUE(json_object_is_type(value, json_type_int));
		EXPECT_EQ(json_object_get_int(value), 8080);
	}

	// One lookup per object.
	bool refused = false;
	lookup->lookup("localhost", "80", [&](ret_t r) {
		refused = true;
		EXPECT_EQ(ret_code(r), FAIL_UNAVAILABLE);
		EXPECT_EQ(r->get_message(),
			  "dns lookup is in running and in process, can not reuse it and make a new one instead.");
	});
	EXPECT_TRUE(refused);
	EXPECT_EQ(text(lookup->to_json(), "port"), "8080");
}

TEST_F(DnsLookupTest, AMissingNameIsReportedAsNotExisting)
{
	const auto lookup = std::make_shared<qarn_dns_lookup>(*loop);
	std::optional<ret_t> result;
	lookup->lookup(test::missing_host, "443", [&](ret_t r) { result = std::move(r); });
	test::run_until(*loop, [&] { return result.has_value(); });
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(ret_code(*result), DNS_DOES_NOT_EXIST) << ret_to_string(*result);
	const json_ptr json = lookup->to_json();
	EXPECT_EQ(json_object_array_length(endpoints(json)), 0u);
	EXPECT_NE(text(json, "lookup_time"), "");
	EXPECT_NE(text(json, "resolved_time"), "");
	EXPECT_EQ(socket_count(), 0);
}

TEST_F(DnsLookupTest, CancelWhileResolvingCallsNothing)
{
	const auto lookup = std::make_shared<qarn_dns_lookup>(*loop);
	bool called = false;
	lookup->lookup("localhost", "80", [&](ret_t) { called = true; });
	ASSERT_EQ(socket_count(), 1);
	lookup->cancel();
	EXPECT_EQ(socket_count(), 0);
	for (int i = 0; i < 20; ++i)
		EXPECT_FALSE(loop->run_for(5 * NS_PER_MS));
	EXPECT_FALSE(called);
	EXPECT_EQ(lookup->state(), qarn_dns_lookup::FINISHED);

	// Cancelling an idle or finished lookup changes nothing.
	const auto idle = std::make_shared<qarn_dns_lookup>(*loop);
	idle->cancel();
	EXPECT_EQ(idle->state(), qarn_dns_lookup::IDLE);
	lookup->cancel();
	EXPECT_EQ(lookup->state(), qarn_dns_lookup::FINISHED);
}

} // namespace
} // namespace qarn
