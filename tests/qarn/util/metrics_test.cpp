/*
 * Checks the catalogue of Prometheus metrics kept by qarn_metrics: which families and series
 * exist, in which order they are shown, and which counter a host kind or status selects. The
 * record of families is built either by create_families() or by the first call of families(), and
 * collect() or serialize() then reads what it holds. Tests compare the collected structures or
 * search the serialized text for whole sample lines. Families whose labels are chosen by the
 * caller appear only once a series was added to them.
 */
#include "qarn/util/metrics.h"

#include "tests/support/promtool.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace qarn;

namespace {

// The catalogue in the order of the exposition.
const std::vector<std::string> catalogue{
	"corvo_build_info",
	"corvo_modem_num_messages_sent_total",
	"corvo_modem_enabled",
	"corvo_diskcache_available_bytes",
	"corvo_diskcache_bytes",
	"corvo_diskcache_bytes_written",
	"corvo_diskcache_bytes_read",
	"corvo_http_bytes_sent_total",
	"corvo_http_bytes_received_total",
	"corvo_network_transmit_bytes_total",
	"corvo_network_receive_bytes_total",
	"corvo_http_errors_legacy_total",
	"corvo_http_errors_client_legacy_total",
	"corvo_http_ssl_invalid_certificate_total",
	"corvo_http_requests_total",
	"corvo_http_request_duration_seconds",
	"corvo_http_request_ttfb_seconds",
	"corvo_graphql_documents_duration_seconds",
	"corvo_graphql_document_errors_total",
	"corvo_http_errors_total",
	"corvo_websocket_connects_total",
	"corvo_websocket_disconnects_total",
	"corvo_websocket_received_messages_total",
	"corvo_websocket_sent_messages_total",
	"corvo_websocket_successful_heartbeats_total",
	"corvo_websocket_failed_heartbeats_total",
	"corvo_websocket_auth_attempts_total",
	"corvo_prefetch_tracks_from_timeline_total",
	"corvo_prefetch_tracks_total",
	"corvo_clean_deleted_tracks_total",
	"corvo_scheduler_timeline_changes_total",
	"corvo_monitor_slow_non_pumps_total",
	"corvo_monitor_slow_pumps_total",
	"corvo_monitor_memory_used_bytes",
	"corvo_monitor_memory_used_bytes_max",
	"corvo_monitor_session_start_time",
	"corvo_http_requests_endpoints_total",
	"corvo_playback_reinit",
	"corvo_played_seconds",
	"corvo_track_tag_check",
	"corvo_playback_item_ended",
	"corvo_playback_item_error",
	"corvo_playback_item_started",
};

// Families labelled at the call site: no series until something counts.
const std::vector<std::string> labelled_at_call_site{
	"corvo_network_transmit_bytes_total",	    "corvo_network_receive_bytes_total",
	"corvo_http_request_duration_seconds",	    "corvo_http_request_ttfb_seconds",
	"corvo_graphql_documents_duration_seconds", "corvo_graphql_document_errors_total",
	"corvo_playback_item_ended",		    "corvo_playback_item_error",
};

// Keeps the order of the families, because the tests compare it with the catalogue and not just
// the set of names.
std::vector<std::string> names_of(const std::vector<prometheus::MetricFamily> &families)
{
	std::vector<std::string> names;
	for (const auto &family : families)
		names.push_back(family.name);
	return names;
}

// A label that is absent gives the same empty text as one with an empty value, so expect a
// non-empty value when presence matters.
std::string label(const prometheus::ClientMetric &metric, const std::string &name)
{
	for (const auto &pair : metric.label)
		if (pair.name == name)
			return pair.value;
	return {};
}

} // namespace

TEST(Metrics, FamiliesAndTheirFixedSeriesExistFromTheStartInCatalogueOrder)
{
	// Read before the metrics are made, so that it is a lower bound for the session start time
	// checked below.
	const time_point_ns before = qarn_now();
	qarn_metrics metrics([] { return metric_build_facts{"omdal", "1.23", "host-7"}; });
	metrics.create_families();
	const auto collected = metrics.collect();
	std::vector<std::string> shown = names_of(collected);
	std::vector<std::string> expected;
	// What should be shown is the catalogue without the families that still have no series, with
	// the order unchanged.
	for (const std::string &name : catalogue)
		if (std::find(labelled_at_call_site.begin(), labelled_at_call_site.end(), name) ==
		    labelled_at_call_site.end())
			expected.push_back(name);
	EXPECT_EQ(shown, expected);

	// Families with more than one series from the start; those not named here must have exactly
	// one. The 8 endpoint series are the seven services with a counter of their own plus "other",
	// as the host kind test below lists them.
	const std::map<std::string, size_t> series_counts{
		{"corvo_http_errors_total", 119},     {"corvo_http_requests_endpoints_total", 8},
		{"corvo_http_requests_total", 3},     {"corvo_track_tag_check", 2},
		{"corvo_diskcache_available_bytes", 2}, {"corvo_diskcache_bytes", 4},
	};
	for (const auto &family : collected) {
		const auto count = series_counts.find(family.name);
		EXPECT_EQ(family.metric.size(), count != series_counts.end() ? count->second : 1) << family.name;
		for (const auto &metric : family.metric) {
			// The client metric has a separate member for each type of metric, and the unused ones
			// stay 0. Reading the wrong member would let the zero check below pass without testing
			// anything.
			const double value = family.type == prometheus::MetricType::Counter ? metric.counter.value
											       : metric.gauge.value;
			if (family.name == "corvo_build_info") {
				EXPECT_EQ(value, 1);
				EXPECT_EQ(label(metric, "platform_name"), "omdal");
				EXPECT_EQ(label(metric, "remote_version"), "1.23");
				EXPECT_EQ(label(metric, "app_version"), "host-7");
			} else if (family.name == "corvo_monitor_session_start_time") {
				// The gauge is in seconds while the clock counts nanoseconds, hence the division
				// by 1e9. One second of slack on both sides absorbs rounding.
				EXPECT_GE(value, static_cast<double>(before) / 1e9 - 1);
				EXPECT_LE(value, static_cast<double>(qarn_now()) / 1e9 + 1);
				EXPECT_NE(std::floor(value), value) << "seconds with their fraction";
			} else {
				EXPECT_EQ(value, 0) << family.name;
			}
		}
	}
}

// The series are touched out of catalogue order on purpose: the output must follow the order in
// which the record creates its families, not the order of first use. A family added later comes
// after the whole catalogue.
TEST(Metrics, TheRecordIsMadeOnFirstUseAndLaterFamiliesFollowIt)
{
	// Without a function for the build facts the build_info series still exists, with its three
	// labels empty.
	qarn_metrics metrics;
	// No create_families(): the first look at the record makes it whole.
	metrics.families().playback_item_ended.Add({{"source", "corvo"}, {"reason", "Natural"}}).Increment();
	metrics.families().http_request_duration_seconds.Add({{"host", "h"}}, request_duration_buckets()).Observe(0.3);
	auto &tasks = metrics.add_histogram_family("corvo_task_time_histogram", "execution times for corvo tasks");
	tasks.Add({{"task", "t"}}, prometheus::Histogram::BucketBoundaries{1, 5, 10}).Observe(2);
	const std::vector<std::string> names = names_of(metrics.collect());
	ASSERT_FALSE(names.empty());
	EXPECT_EQ(names.front(), "corvo_build_info");
	EXPECT_EQ(names.back(), "corvo_task_time_histogram");
	const std::string text = metrics.serialize();
	// Histogram buckets are cumulative, so the observation of 0.3 is also counted in the bucket
	// with the bound 29. Labels are printed sorted by name, which puts reason before source
	// although they were added the other way round.
	EXPECT_LT(text.find("corvo_http_request_duration_seconds_bucket{host=\"h\",le=\"29\"} 1"),
		  text.find("corvo_playback_item_ended{reason=\"Natural\",source=\"corvo\"} 1"));
	EXPECT_NE(text.find("corvo_build_info{app_version=\"\",platform_name=\"\",remote_version=\"\"} 1"),
		  std::string::npos)
		<< text;
}

TEST(Metrics, EachHostKindCountsItsRequestsUnderItsService)
{
	qarn_metrics metrics;
	const http_endpoint_series &s = metrics.families().http_requests_endpoints_total;
	// Compares addresses, so a kind has to lead to the very series in the record and not to
	// another one with an equal value. Kinds without a service of their own, among them 0,
	// negative numbers and 99, share "other".
	const std::map<int32_t, prometheus::Counter *> expected{
		{1, &s.api},	 {2, &s.auth},	  {3, &s.log},	  {4, &s.radio},  {5, &s.builds}, {6, &s.velmora},
		{10, &s.prometheus}, {0, &s.other}, {7, &s.other}, {9, &s.other}, {12, &s.other}, {-3, &s.other},
		{99, &s.other},
	};
	for (const auto &[kind, series] : expected)
		EXPECT_EQ(&metrics.http_requests_counter(kind), series) << "host kind " << kind;
}

// The lookup answers null where the catalogue has no series, so callers must test the pointer
// before they count. Kind 0 shows the difference from http_requests_counter, which falls back to
// "other" for it.
TEST(Metrics, ErrorSeriesExistOnlyForTheCataloguedServicesAndStatuses)
{
	qarn_metrics metrics;
	struct error_case {
		int32_t kind;
		int32_t status;
		const char *service; // null: no series
	};
	// A known service is not enough: kind 1 has a series for 418 but none for 400, 429 or 505. The
	// label can also differ from the name used for requests: kind 6 is "content_api" here and
	// velmora there, kind 10 is "monitor" here and prometheus there.
	const error_case cases[] = {
		{2, 401, "auth"},  {4, 504, "radio"}, {6, 404, "content_api"}, {1, 418, "api"}, {5, 451, "builds"},
		{3, 503, "log"},   {10, 500, "monitor"}, {1, 400, nullptr},    {1, 429, nullptr}, {1, 505, nullptr},
		{7, 404, nullptr}, {8, 404, nullptr}, {9, 404, nullptr},	  {11, 404, nullptr}, {12, 500, nullptr},
		{13, 500, nullptr}, {0, 404, nullptr},
	};
	for (const error_case &c : cases) {
		prometheus::Counter *counter = metrics.http_error_counter(c.kind, c.status);
		if (c.service == nullptr) {
			EXPECT_EQ(counter, nullptr) << c.kind << " " << c.status;
			continue;
		}
		// Must stop the test on null, since the next line uses the pointer.
		ASSERT_NE(counter, nullptr) << c.kind << " " << c.status;
		counter->Increment();
		// No pair of service and status occurs twice among the cases, so each counter stands at
		// exactly 1 after its single increment.
		const std::string line = std::string("corvo_http_errors_total{service=\"") + c.service +
					 "\",status_code=\"" + std::to_string(c.status) + "\"} 1";
		EXPECT_NE(metrics.serialize().find(line), std::string::npos) << line;
	}
}

TEST(Metrics, CountersOnlyGrowAndTheRaiseOnlyRaises)
{
	qarn_metrics metrics;
	qarn_metric_families &f = metrics.families();
	f.played_seconds.Increment(2.5);
	// A negative increment is ignored and does not throw, so the total stays at 2.5.
	f.played_seconds.Increment(-1);
	EXPECT_EQ(f.played_seconds.Value(), 2.5);

	raise_gauge(f.monitor_memory_used_bytes_max, 100);
	// 50 is below the 100 already held and changes nothing; 150 then replaces it.
	raise_gauge(f.monitor_memory_used_bytes_max, 50);
	EXPECT_EQ(f.monitor_memory_used_bytes_max.Value(), 100);
	raise_gauge(f.monitor_memory_used_bytes_max, 150);
	EXPECT_EQ(f.monitor_memory_used_bytes_max.Value(), 150);

	EXPECT_EQ(&f.diskcache_bytes.of("image"), &f.diskcache_bytes.image);
	// A cache name without a series of its own is counted under unknown instead of creating a new
	// label value.
	EXPECT_EQ(&f.diskcache_bytes.of("fonts"), &f.diskcache_bytes.unknown);
	EXPECT_STREQ(metrics_content_type, "text/plain; version=0.0.4; charset=utf-8");
}

TEST(Metrics, TheWholeExpositionPassesPromtool)
{
	qarn_metrics metrics([] { return metric_build_facts{"omdal", "1.2", ""}; });
	// Families without a series are left out of the output, so promtool would not see them. That
	// is why all the families labelled at the call site get one here.
	qarn_metric_families &f = metrics.families();
	// One series in every family that a caller labels.
	f.network_transmit_bytes_total.Add({{"host", "a"}}).Increment(3);
	f.network_receive_bytes_total.Add({{"host", "a"}}).Increment(4);
	f.http_request_duration_seconds
		.Add({{"host", "a"}, {"path_pattern", "<unknown>"}, {"method", "GET"}, {"status", "200"}, {"error", "T_OK"}},
		     request_duration_buckets())
		.Observe(0.07);
	f.http_request_ttfb_seconds
		.Add({{"host", "a"}, {"path_pattern", "/x"}, {"method", "GET"}, {"status", "200"}},
		     request_duration_buckets())
		.Observe(0.01);
	f.graphql_documents_duration_seconds
		.Add({{"host", "a"}, {"operation_name", "Q"}, {"error", "T_OK"}}, request_duration_buckets())
		.Observe(1);
	f.graphql_document_errors_total.Add({{"code", "BAD"}}).Increment();
	f.playback_item_ended.Add({{"source", "vesk"}, {"reason", "SkippedByUser"}}).Increment();
	f.playback_item_error.Add({{"source", "corvo"}, {"reason", "Error"}}).Increment();
	// A family added after the catalogue is put through the same check.
	metrics.add_counter_family("corvo_task_failures_total", "number of times a task fails")
		.Add({{"task", "t"}})
		.Increment();
	const auto problems = test::promtool_problems(metrics.serialize());
	// No value means that promtool could not be run, and the test is skipped; an empty list means
	// that it ran and found nothing.
	if (!problems)
		GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
	EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
}
