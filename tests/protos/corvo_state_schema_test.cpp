// The state-service schemas: every message round-trips through protoc's
// text form, the documented wire forms hold, and bad bytes do not parse.

#include "protos/corvo-state/playback.pb.h"
#include "protos/corvo-state/sequencing.pb.h"
#include "protos/corvo-state/session.pb.h"
#include "tests/protos/hex.h"
#include "tests/protos/message_filler.h"
#include "tests/protos/protoc_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::util::MessageDifferencer;

namespace {

// Paths are relative to the protos directory. The same string finds the file in the generated pool
// and names it on protoc's command line, so it has to match both.
const char *const state_schemas[] = {
	"corvo-state/display.proto",  "corvo-state/track.proto",      "corvo-state/playback_source.proto",
	"corvo-state/playback.proto", "corvo-state/sequencing.proto", "corvo-state/session.proto",
};

// Adds a type before the types nested in it, to any depth. Map entries are left out because
// protobuf makes them up for map fields; they are not messages declared in the schema.
void collect_state_types(const Descriptor *type, std::vector<const Descriptor *> &out)
{
	if (type->options().map_entry())
		return;
	out.push_back(type);
	for (int i = 0; i < type->nested_type_count(); ++i)
		collect_state_types(type->nested_type(i), out);
}

std::unique_ptr<Message> filled_state_message(const Descriptor *type)
{
	// The prototype belongs to the factory, while New() hands over a message that the caller owns,
	// hence the unique_ptr.
	std::unique_ptr<Message> message(MessageFactory::generated_factory()->GetPrototype(type)->New());
	// A default filler picks the first member of each one-of, so the other members are not
	// exercised by this round trip.
	message_filler().fill(*message);
	return message;
}

} // namespace

TEST(StateSchemas, EveryMessageRoundTripsThroughProtocText)
{
	// Counts the messages compared, so that a walk that finds too few types fails instead of
	// passing quietly. The lower bound is 124, and added messages do not break it.
	size_t checked = 0;
	for (const char *schema : state_schemas) {
		const FileDescriptor *file =
			google::protobuf::DescriptorPool::generated_pool()->FindFileByName(schema);
		ASSERT_NE(file, nullptr) << schema;
		std::vector<const Descriptor *> types;
		for (int i = 0; i < file->message_type_count(); ++i)
			collect_state_types(file->message_type(i), types);
		for (const Descriptor *type : types) {
			SCOPED_TRACE(type->full_name());
			const auto original = filled_state_message(type);
			std::string bytes;
			ASSERT_TRUE(original->SerializeToString(&bytes));
			// The generated class writes the bytes, protoc turns them into text and back using the
			// schema source, and the generated class reads the result. A field number or type that
			// differs between the two shows up as a difference.
			const std::string text = qarn::test::protoc_convert("--decode=" + type->full_name(), schema, bytes);
			const std::string encoded =
				qarn::test::protoc_convert("--encode=" + type->full_name(), schema, text);
			const std::unique_ptr<Message> back(original->New());
			ASSERT_TRUE(back->ParseFromString(encoded));
			// Compares messages and not bytes, so the test does not depend on protoc writing the
			// same byte sequence.
			EXPECT_TRUE(MessageDifferencer::Equals(*original, *back)) << text;
			++checked;
		}
	}
	// Six files: 41 playback, 22 sequencing, 50 session and the shared ones.
	EXPECT_GE(checked, 41u + 22u + 50u + 11u);
}

TEST(StateSchemas, DocumentedWireForms)
{
	using namespace corvo_state;
	// One expected encoding. The bytes come from a function so that each row can build its own
	// message; what labels a failure.
	struct wire_case {
		const char *what;
		std::function<std::string()> bytes;
		const char *hex;
	};
	auto of = [](const Message &m) { return m.SerializeAsString(); };
	// Each tag is field number << 3 | wire type. In "08 dc 0b", 08 is field 1 as a varint, and
	// 1500 = 11 * 128 + 92 gives 0x5c with the continuation bit, dc, then 0b. A negative int32 is
	// sign-extended to 64 bits and takes ten bytes. Rows ending in 00 show that a zero, an empty
	// string or an empty message is still written once set, where the field tracks presence.
	const wire_case cases[] = {
		{"subs ALL", [&] { SubscribePlaybackRequest r; r.add_subs(PLAYBACK_STATE_ALL); return of(r); }, "0a 01 01"},
		{"skip 2 crossfading", [&] { SkipTrackRequest r; r.set_crossfade(true); r.set_tracks_to_skip(2); return of(r); },
		 "08 01 10 02"},
		{"skip 0 is present", [&] { SkipTrackRequest r; r.set_crossfade(true); r.set_tracks_to_skip(0); return of(r); },
		 "08 01 10 00"},
		{"skip back one", [&] { SkipTrackRequest r; r.set_tracks_to_skip(-1); return of(r); },
		 "10 ff ff ff ff ff ff ff ff ff 01"},
		{"seek 1500", [&] { SeekRequest r; r.set_position_ms(1500); return of(r); }, "08 dc 0b"},
		{"focus request", [&] { SubscribePlaybackResponse r; r.mutable_request_audio_focus(); return of(r); }, "3a 00"},
		{"playback error x",
		 [&] { SubscribePlaybackResponse r; r.mutable_playback_error()->set_error("x"); return of(r); },
		 "4a 03 1a 01 78"},
		{"orders", [&] {
			 // Repeated enums are packed: one tag, the length 4, then the values in the order they
			 // were added, 00 02 01 03. The zero is kept because it is an element and not an unset
			 // field.
			 AvailablePlaybackOrdersResponse r;
			 for (auto o : {qarn::PLAYBACK_ORDER_AUTO, qarn::PLAYBACK_ORDER_SHUFFLE, qarn::PLAYBACK_ORDER_LINEAR,
					qarn::PLAYBACK_ORDER_SMART_SHUFFLE})
				 r.add_available_playback_orders(o);
			 return of(r);
		 }, "0a 04 00 02 01 03"},
		{"playing", [&] {
			 // The time is a message of its own: 1a 02 opens field 3 with two bytes, and 08 01
			 // inside it is one second.
			 PlayingResponse r;
			 r.set_playing(true);
			 r.set_track_position_ms(1500);
			 r.mutable_time()->set_seconds(1);
			 r.set_timeline_id("7");
			 return of(r);
		 }, "08 01 10 dc 0b 1a 02 08 01 22 01 37"},
		{"volume -1", [&] { VolumeResponse r; r.set_volume(-1); return of(r); }, "08 ff ff ff ff ff ff ff ff ff 01"},
		{"empty output present", [&] { AudioOutputResponse r; r.mutable_audio_output(); return of(r); }, "0a 00"},
		{"sequencing subs", [&] {
			 SubscribeSequencingRequest r;
			 r.add_subs(SEQUENCING_STATE_TIMELINE);
			 r.add_subs(SEQUENCING_STATE_SCHEDULE);
			 return of(r);
		 }, "0a 02 02 05"},
		{"track index 0 present", [&] { AssignSourceRequest r; r.set_source_track_index(0); return of(r); }, "20 00"},
		{"empty snapshot present", [&] { AssignSourceRequest r; r.set_source_snapshot(""); return of(r); }, "1a 00"},
		{"num recent 16", [&] { SubscribeSequencingResponse r; r.mutable_num_recent()->set_num_recent(16); return of(r); },
		 "1a 02 08 10"},
		{"account settings", [&] { AccountResponse r; r.mutable_settings(); return of(r); }, "22 00"},
		{"edit restricted", [&] { AccountSettings r; r.set_restrict_edit_music(true); return of(r); }, "20 01"},
		{"default volume -1", [&] { SoundZoneSettings r; r.set_default_volume(-1); return of(r); },
		 "28 ff ff ff ff ff ff ff ff ff 01"},
		{"camel-case zone", [&] { DeviceResponse r; r.set_soundzone("z"); return of(r); }, "32 01 7a"},
		{"pair result -1", [&] { PairResultResponse r; r.set_code(-1); return of(r); },
		 "08 ff ff ff ff ff ff ff ff ff 01"},
		{"empty album", [&] { Track r; r.mutable_album(); return of(r); }, "2a 00"},
		{"empty token", [&] { TokenResponse r; return of(r); }, ""},
	};
	for (const wire_case &c : cases)
		EXPECT_EQ(to_hex(c.bytes()), c.hex) << c.what;
}

TEST(StateSchemas, ParsingKeepsWhatItDoesNotKnowAndRefusesBadText)
{
	using namespace corvo_state;
	SubscribeSessionRequest unpacked;
	// Three separate tagged values instead of one packed run; the parser must take this form too.
	// The last, 0x63, is 99 and must be kept as a number.
	ASSERT_TRUE(unpacked.ParseFromString(from_hex("08 02 08 04 08 63")));
	ASSERT_EQ(unpacked.subs_size(), 3);
	EXPECT_EQ(unpacked.subs(2), 99);

	Track track;
	// 18 05 is field 3 as a varint of 5. The bytes must come back unchanged after a parse and a
	// serialize.
	ASSERT_TRUE(track.ParseFromString(from_hex("0a 01 61 18 05")));
	EXPECT_EQ(to_hex(track.SerializeAsString()), "0a 01 61 18 05");

	SkipTrackRequest absent;
	// Here field 2 is missing, in contrast to the "08 01 10 00" row above, where a skip of 0 is
	// present.
	ASSERT_TRUE(absent.ParseFromString(from_hex("08 01")));
	EXPECT_FALSE(absent.has_tracks_to_skip());

	PlaybackErrorResponse error;
	EXPECT_FALSE(error.ParseFromString(from_hex("12 01 ff")));
	// Parsing clears the message first, so the object can be used again after the failed parse.
	ASSERT_TRUE(error.ParseFromString(from_hex("20 07")));
	EXPECT_EQ(error.played_from(), 7);
	SetSoftPairRefreshTokenRequest token;
	// c3 opens a two-byte character, but 28 is not a continuation byte. The next input promises
	// five bytes and holds one.
	EXPECT_FALSE(token.ParseFromString(from_hex("0a 02 c3 28")));
	EXPECT_FALSE(token.ParseFromString(from_hex("0a 05 61")));
}

TEST(StateSchemas, ServicesKeepTheirMethodOrder)
{
	const auto *pool = google::protobuf::DescriptorPool::generated_pool();
	struct service_case {
		const char *name;
		int count;
		// Counts from zero, so index 22 of 23 methods is the last one. A method inserted ahead of
		// it or moved changes the name found here.
		int index;
		const char *method;
	};
	// Naming the type in the first row lets the compiler deduce the list's element type; the other
	// braced rows then convert to it.
	for (const service_case &c : {service_case{"corvo_state.PlaybackService", 18, 15, "SkipTrack"},
				      {"corvo_state.SequencingService", 10, 9, "DownloadImages"},
				      {"corvo_state.SessionService", 23, 8, "GetSubscription"},
				      {"corvo_state.SessionService", 23, 22, "GetTroubles"}}) {
		const auto *service = pool->FindServiceByName(c.name);
		ASSERT_NE(service, nullptr) << c.name;
		EXPECT_EQ(service->method_count(), c.count) << c.name;
		EXPECT_EQ(service->method(c.index)->name(), c.method) << c.name;
	}
}
