#include "qarn/interfaces/auth_interface.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/log_handlers/log_modules.h"
#include "qarn/log_handlers/logcenter_log.h"
#include "qarn/log/logcenter_record.h"
#include "qarn/request/request_modules.h"
#include "qarn/util/promise.h"
#include "tests/qarn/log_handlers/recording_handler.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/socket/backend_peer.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include <json-c/json_tokener.h>


namespace qarn {
namespace {

using test::fake_auth;
using test::fake_auth_descriptor;

const char *json_text(json_object *obj)
{
	return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

TEST(LogcenterRecord, TemplateDetailsAndSource)
{
	log_entry entry;
	entry.tags = LOG_CORVO;
	entry.severity = log_severity::NOTICE;
	entry.ffl = {"src/qarn/player.cpp", "play", 12, nullptr};
	entry.thread = "task:scheduler";
	entry.time = 1500 * NS_PER_MS;
	entry.append("Playing ");
	entry.append(log_kv{"track_id", std::string("t1")});
	entry.append(log_kv{"pos", int32_t{3}});
	entry.append(log_kv{"big", uint64_t{1} << 63});
	entry.append(log_kv{"doc", std::make_shared<const std::string>(R"({"a":[1,2]})")});
	entry.append(log_kv{"bad", std::make_shared<const std::string>("not json")});
	entry.append(" now");
	entry.append(QARN_RET(FAIL_PARAM, "oops"));
	json_ptr record = make_logcenter_record(entry);
	const std::string err = ret_to_string(std::get<ret_t>(entry.parts.back()));
	json_object *log_text = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(record.get(), "log", &log_text));
	EXPECT_EQ(json_object_get_string(log_text), entry.to_text());
	json_object_object_add(record.get(), "log", json_object_new_string("-"));
	EXPECT_EQ(json_text(record.get()),
		  std::string(R"({"template":"Playing <track_id> <pos> <big> <doc> <bad> now",)") +
			  R"("log_details":{"track_id":"t1","pos":3,"big":-9223372036854775808,"doc":{"a":[1,2]},)" +
			  R"("bad":"not json","err":")" + err + R"("},)" + R"("log":"-",)" +
			  R"("log_level":"NOTICE","log_category":"corvo","thread":"qarn",)" +
			  R"("source":{"func":"play","file":"player.cpp","line":12},"time_utc":1.5})");

	log_entry bare;
	bare.tags = LOG_CORVO | LOG_HTTP;
	bare.thread = "task";
	bare.append("x");
	record = make_logcenter_record(bare);
	EXPECT_EQ(json_text(record.get()),
		  std::string(R"({"template":"x","log_details":{},"log":"x","log_level":"no_severity",)") +
			  R"("log_category":"UNKNOWN","thread":"task","source":{},"time_utc":0.0})");
}

// The sound zone whose context every uploaded batch carries.
struct shop_soundzone final : test::fake_soundzone {
	shop_soundzone()
	{
		soundzone_id = "sz-1";
		location_id = "loc-1";
		account_id = "acc-1";
		device_id = "dev-1";
		time_zone_name = "Europe/Stockholm";
		tier = 3;
		soundzone_name = "Front";
		account_name = "Cafe";
		location_name = "Main street";
		longitude = 12.5;
		content_provider = 6;
		device_description = "by the door";
	}
};

const qarn_module_descriptor shop_soundzone_descriptor{"soundzone", MODULE_SOUNDZONE,
						       test::make_fake_soundzone<shop_soundzone>};

constexpr const char *UPLOAD_TOKEN = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJkIn0.c2ln";
constexpr const char *RENEWED_UPLOAD_TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJlIn0.c2lnMg";

// The whole application uploading to the log service of the loopback back
// end over HTTPS.
class LogcenterUpload : public test::task_fixture {
protected:
	static void SetUpTestSuite()
	{
		peer = new test::backend_peer(nlohmann::json{{"tokens", {UPLOAD_TOKEN, RENEWED_UPLOAD_TOKEN}}});
	}

	static void TearDownTestSuite() { delete peer; }

	void SetUp() override
	{
		app_fixture::SetUp();
		peer->reset();
		qarn_module_table table = module_table();
		register_request_modules(table);
		register_log_modules(table);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, shop_soundzone_descriptor);
		app = make_app(std::move(table));
		qarn_config &config = app->get_config();
		// Only the tags of this test reach the upload, so counts are exact.
		config.set_value(config_level::DEFAULT, json_ptr{json_object_new_object()}, "logfilter", nullptr);
		config.set_string(config_level::ARGUMENT, "notice", "logfilter", "logcenter", "test", nullptr);
		config.set_string(config_level::ARGUMENT, "notice", "logfilter", "logcenter", "http", nullptr);
		config.set_string(config_level::ARGUMENT, peer->url("log"), "log_host", nullptr);
		config.set_int(config_level::ARGUMENT, max_lines, "log_center_max_lines", nullptr);
		prepare(*app);
		ASSERT_FALSE(app->start());
		drain();
		module = app->find<qarn_logcenter_log>();
		auth = app->find<fake_auth>();
		log_module = app->find<qarn_log_module>();
		ASSERT_NE(module, nullptr);
		auth->token = UPLOAD_TOKEN;
	}

	int64_t counter(const char *key)
	{
		json_ptr status = module->get_json();
		json_object *value = nullptr;
		EXPECT_TRUE(json_object_object_get_ex(status.get(), key, &value)) << key;
		return json_object_get_int64(value);
	}

	// Logs count records of the tag "test" and waits until the upload has
	// them; a record of the tag "corvo", which the upload does not take,
	// marks the end.
	void log_records(int count, const std::string &prefix)
	{
		test::recording_handler marker("marker");
		app->get_config().set_string(config_level::RUNTIME, "err", "logfilter", "marker", "audio", nullptr);
		log_module->add_log_handler(&marker);
		// More records than a site's bound: built by hand.
		for (int i = 0; i < count; ++i)
			log_builder(LOG_TEST, log_severity::NOTICE, QARN_FFL)
				.append_cstr("record ")
				.append_kv({"n", int32_t{i}})
				.append_string(" " + prefix);
		QARN_LOG(LOG_AUDIO, log_severity::ERROR).append_string("end " + prefix);
		EXPECT_TRUE(marker.wait_for_text("end " + prefix));
		log_module->remove_log_handler(&marker);
	}

	// One flush as the task runs it; the request's outcome.
	ret_t flush()
	{
		bool done = false;
		ret_t outcome;
		auto *root = new qarn_root_promise(
			[&](qarn_root_promise *, const ret_t &r) {
				done = true;
				outcome = r;
			},
			QARN_FFL);
		ret_t started = module->push_logs(root);
		root->resolve(started);
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		while (!done && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		EXPECT_TRUE(done);
		return outcome;
	}

	// The batches the log service took, each as {"auth", "path", "body"}.
	std::vector<json_ptr> posts()
	{
		std::vector<json_ptr> out;
		for (const test::backend_request &r : peer->requests("log"))
			if (r.status == 200) {
				const nlohmann::json post = {
					{"auth", r.header("authorization")}, {"path", r.target}, {"body", r.body}};
				out.push_back(json_ptr{json_tokener_parse(post.dump().c_str())});
			}
		return out;
	}

	static test::backend_peer *peer;
	int32_t max_lines = 256;
	qarn_logcenter_log *module = nullptr;
	fake_auth *auth = nullptr;
	qarn_log_module *log_module = nullptr;
};

test::backend_peer *LogcenterUpload::peer = nullptr;

json_object *member(json_object *obj, const char *key)
{
	json_object *out = nullptr;
	EXPECT_TRUE(json_object_object_get_ex(obj, key, &out)) << key << " in " << json_text(obj);
	return out;
}

TEST_F(LogcenterUpload, ABatchHoldsAtMostTheLimitThenTheOverflowNote)
{
	log_records(300, "a");
	EXPECT_EQ(counter("buffer_size"), 256);
	EXPECT_EQ(counter("overflow_count"), 44);
	QARN_LOG(LOG_HTTP, log_severity::ERROR).append_cstr("never uploaded");
	log_records(0, "b");
	EXPECT_EQ(counter("skip_count"), 1);

	EXPECT_FALSE(flush());
	EXPECT_EQ(counter("report_count"), 1);
	EXPECT_EQ(counter("buffer_size"), 0);
	const std::vector<json_ptr> sent = posts();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_STREQ(json_object_get_string(member(sent[0].get(), "auth")),
		     ("Bearer " + *auth->token).c_str());
	EXPECT_STREQ(json_object_get_string(member(sent[0].get(), "path")), "/");
	json_ptr batch{json_tokener_parse(json_object_get_string(member(sent[0].get(), "body")))};
	ASSERT_TRUE(json_object_is_type(batch.get(), json_type_array));
	ASSERT_EQ(json_object_array_length(batch.get()), 257u);

	json_object *first = json_object_array_get_idx(batch.get(), 0);
	EXPECT_STREQ(json_object_get_string(member(first, "log")), "record 0 a");
	EXPECT_STREQ(json_object_get_string(member(first, "template")), "record <n> a");
	EXPECT_STREQ(json_object_get_string(member(first, "type")), "player");
	EXPECT_STREQ(json_object_get_string(member(first, "soundzone")), "sz-1");
	EXPECT_STREQ(json_object_get_string(member(first, "timezone")), "Europe/Stockholm");
	EXPECT_TRUE(json_object_get_boolean(member(first, "is_tier3")));
	EXPECT_TRUE(json_object_get_boolean(member(first, "is_paired")));
	EXPECT_STREQ(json_object_get_string(member(first, "content_provider")), "kelvane");
	EXPECT_STREQ(json_text(member(first, "location_coord")), R"({"latitude":0.0,"longitude":12.5})");
	EXPECT_STREQ(json_object_get_string(member(first, "device_description")), "by the door");
	EXPECT_FALSE(json_object_object_get_ex(first, "device_label", nullptr));
	EXPECT_TRUE(json_object_is_type(member(first, "local_ips"), json_type_array));
	for (size_t i = 0; i < json_object_array_length(member(first, "local_ips")); ++i) {
		const std::string entry = json_object_get_string(json_object_array_get_idx(member(first, "local_ips"), i));
		EXPECT_FALSE(entry.ends_with(": 127.0.0.1") || entry.ends_with(": ::1")) << entry;
	}
	EXPECT_STREQ(json_object_get_string(member(json_object_array_get_idx(batch.get(), 255), "log")),
		     "record 255 a");

	json_object *note = json_object_array_get_idx(batch.get(), 256);
	EXPECT_STREQ(json_object_get_string(member(note, "log")), "Logcenter log buffer overflowed during this period");
	EXPECT_STREQ(json_object_get_string(member(note, "log_level")), "WARN");
	EXPECT_STREQ(json_object_get_string(member(note, "log_category")), "corvo");
	EXPECT_STREQ(json_object_get_string(member(note, "thread")), "qarn");
	EXPECT_STREQ(json_text(member(note, "log_details")), "{}");
	EXPECT_FALSE(json_object_object_get_ex(note, "type", nullptr)) << "the note carries no context";

	// Fewer than the limit: no note, even though overflows were counted.
	log_records(3, "c");
	EXPECT_FALSE(flush());
	ASSERT_EQ(posts().size(), 2u);
	json_ptr second{json_tokener_parse(json_object_get_string(member(posts()[1].get(), "body")))};
	EXPECT_EQ(json_object_array_length(second.get()), 3u);
	// Nothing buffered: no request at all.
	EXPECT_FALSE(flush());
	EXPECT_EQ(posts().size(), 2u);
}

TEST_F(LogcenterUpload, WithoutATokenTheBufferWaitsAndAFailedBatchIsNeverResent)
{
	log_records(5, "kept");
	{
		const std::lock_guard lock(auth->mutex);
		auth->token.reset();
	}
	EXPECT_EQ(ret_code(flush()), FAIL_UNAVAILABLE);
	EXPECT_EQ(counter("fail_count"), 1);
	EXPECT_EQ(counter("buffer_size"), 5);
	EXPECT_TRUE(posts().empty());

	{
		const std::lock_guard lock(auth->mutex);
		auth->token = RENEWED_UPLOAD_TOKEN;
	}
	EXPECT_FALSE(flush());
	ASSERT_EQ(posts().size(), 1u);
	EXPECT_EQ(counter("report_count"), 1);

	// The service fails: the batch is counted and dropped.
	peer->script({{"service", "log"}, {"status", 500}, {"json", nlohmann::json::object()}});
	log_records(2, "lost");
	EXPECT_TRUE(flush());
	EXPECT_EQ(counter("fail_count"), 2);
	EXPECT_EQ(counter("report_count"), 1);
	log_records(1, "after");
	EXPECT_FALSE(flush());
	ASSERT_EQ(posts().size(), 2u);
	const std::string body = json_object_get_string(member(posts()[1].get(), "body"));
	EXPECT_EQ(body.find("lost"), std::string::npos) << body;
	EXPECT_NE(body.find("record 0 after"), std::string::npos) << body;
}

TEST_F(LogcenterUpload, TheFlushTaskIsRegistered)
{
	auto *tasks = app->find<qarn_task_manager_interface>();
	ASSERT_TRUE(tasks->get_task(qarn_logcenter_log::FLUSH_TASK));
	EXPECT_GT(tasks->get_task(qarn_logcenter_log::FLUSH_TASK)->get_next_run(), 0);
}

} // namespace
} // namespace qarn
