/*
 * Walks the descriptors of the module data schema to check its shape and to round-trip its
 * messages in memory. The helpers gather the file's messages, nested ones included, and create an
 * empty message from a descriptor, so a newly added message is covered without a new test.
 * message_filler supplies the values. The fixed counts and enum limits must be updated when the
 * schema changes on purpose.
 */
#include "protos/module-data/module_data.pb.h"
#include "tests/protos/message_filler.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

namespace {

const FileDescriptor *module_data_file()
{
	return qarn::module_data_root::descriptor()->file();
}

// Recurses into nested types, with a parent placed before its children.
void collect(const Descriptor *d, std::vector<const Descriptor *> &out)
{
	out.push_back(d);
	for (int i = 0; i < d->nested_type_count(); ++i)
		collect(d->nested_type(i), out);
}

std::vector<const Descriptor *> all_messages()
{
	std::vector<const Descriptor *> out;
	const FileDescriptor *file = module_data_file();
	for (int i = 0; i < file->message_type_count(); ++i)
		collect(file->message_type(i), out);
	return out;
}

std::unique_ptr<Message> make(const Descriptor *d)
{
	// New() gives the caller ownership; the prototype itself stays with the factory.
	return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Counts the fields set in the message and in every message inside it.
int count_set_fields(const Message &message)
{
	std::vector<const google::protobuf::FieldDescriptor *> fields;
	// Lists only fields that are set; an empty repeated field is not among them.
	message.GetReflection()->ListFields(message, &fields);
	int count = static_cast<int>(fields.size());
	for (const auto *field : fields) {
		if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
			continue;
		// The repeated field itself has been counted once, whatever its size. Two elements with
		// three plain fields set each therefore add six, for a total of seven.
		if (field->is_repeated()) {
			for (int i = 0; i < message.GetReflection()->FieldSize(message, field); ++i)
				count += count_set_fields(
					message.GetReflection()->GetRepeatedMessage(message, field, i));
		} else {
			count += count_set_fields(message.GetReflection()->GetMessage(message, field));
		}
	}
	return count;
}

} // namespace

TEST(ModuleDataSchema, FileHoldsItsMessagesAndEnumerations)
{
	const FileDescriptor *file = module_data_file();
	EXPECT_EQ(file->name(), "module-data/module_data.proto");
	EXPECT_EQ(file->package(), "qarn");
	// ASSERT, because the lines below index the dependencies.
	ASSERT_EQ(file->dependency_count(), 5);
	EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/any.proto");
	EXPECT_EQ(file->dependency(1)->name(), "google/protobuf/duration.proto");
	EXPECT_EQ(file->dependency(2)->name(), "google/protobuf/timestamp.proto");
	EXPECT_EQ(file->dependency(3)->name(), "shared/enums.proto");
	EXPECT_EQ(file->dependency(4)->name(), "shared/playback_origin.proto");
	EXPECT_EQ(file->service_count(), 0);

	EXPECT_EQ(all_messages().size(), 53u);
	// Starts with the enums declared at file level; the loop adds those declared inside messages.
	int enums = file->enum_type_count();
	for (const Descriptor *d : all_messages())
		enums += d->enum_type_count();
	EXPECT_EQ(enums, 7);
}

TEST(ModuleDataSchema, EnumerationsCountFromZeroWithoutGaps)
{
	std::vector<const google::protobuf::EnumDescriptor *> enums;
	const FileDescriptor *file = module_data_file();
	for (int i = 0; i < file->enum_type_count(); ++i)
		enums.push_back(file->enum_type(i));
	for (const Descriptor *d : all_messages())
		for (int i = 0; i < d->enum_type_count(); ++i)
			enums.push_back(d->enum_type(i));
	// Any enum of the shared file leads to its descriptor, and from there to the other enums in
	// it.
	const FileDescriptor *shared = qarn::PlaybackOrder_descriptor()->file();
	for (int i = 0; i < shared->enum_type_count(); ++i)
		enums.push_back(shared->enum_type(i));

	// Each value's number must equal its position, so values have to be declared in numeric order,
	// starting at zero, with no aliases.
	for (const auto *e : enums) {
		SCOPED_TRACE(e->full_name());
		for (int i = 0; i < e->value_count(); ++i)
			EXPECT_EQ(e->value(i)->number(), i);
	}
	// The limits are tested from both sides: 4 is the highest bitrate and 5 is the first number
	// past it. The transition reasons below end at 6 in the same way.
	EXPECT_TRUE(qarn::Bitrate_IsValid(4));
	EXPECT_FALSE(qarn::Bitrate_IsValid(5));
	EXPECT_FALSE(qarn::Bitrate_IsValid(-1));
	EXPECT_TRUE(qarn::playback_event_data_stop_data_TransitionReason_IsValid(6));
	EXPECT_FALSE(qarn::playback_event_data_stop_data_TransitionReason_IsValid(7));
	EXPECT_FALSE(qarn::playback_event_data_ScrobbleStatus_IsValid(3));
}

TEST(ModuleDataSchema, EveryMessageRoundTripsWithAllFieldsSet)
{
	for (const Descriptor *d : all_messages()) {
		SCOPED_TRACE(d->full_name());
		// playback_event_data has six members and flags_module_data one:
		// round-trip each member of a one-of in turn.
		for (int member = 0; member < 6; ++member) {
			std::unique_ptr<Message> original = make(d);
			// The filler takes the number modulo the size of each one-of. Six passes reach all six
			// members of the largest, while a one-of with a single member gets that member every
			// time.
			message_filler(member).fill(*original);
			const std::string bytes = original->SerializeAsString();

			std::unique_ptr<Message> read = make(d);
			ASSERT_TRUE(read->ParseFromString(bytes));
			EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *read));
			EXPECT_EQ(count_set_fields(*read), count_set_fields(*original));
			// Stricter than comparing messages: writing the parsed copy must give the very same
			// bytes.
			EXPECT_EQ(read->SerializeAsString(), bytes);

			// Nothing set is left unset: each field of the message is present
			// except the other members of its one-ofs.
			std::vector<const google::protobuf::FieldDescriptor *> fields;
			read->GetReflection()->ListFields(*read, &fields);
			// A one-of can have one member set at a time, so each takes away its size less one;
			// six members take away five. Real one-ofs come before the synthetic ones of optional
			// fields in the descriptor, so the loop's index stays on real ones.
			int expected = d->field_count();
			for (int i = 0; i < d->real_oneof_decl_count(); ++i)
				expected -= d->oneof_decl(i)->field_count() - 1;
			EXPECT_EQ(static_cast<int>(fields.size()), expected);
		}
	}
}

TEST(ModuleDataSchema, UnknownFieldsSurviveARoundTrip)
{
	// A newer player's field 900 of a timeline entry comes back unchanged.
	qarn::timeline_entry_data entry;
	entry.set_id("t");
	std::string bytes = entry.SerializeAsString();
	// The tag is 900 << 3 | 0 = 7200 = 56 * 128 + 32, so its bytes are 0x20 with the continuation
	// bit, a0, and then 38. 2a is 42. Unknown fields are written after the known ones, so adding
	// them at the end allows a byte comparison.
	bytes += std::string("\xa0\x38\x2a", 3); // field 900, varint 42

	qarn::timeline_entry_data read;
	ASSERT_TRUE(read.ParseFromString(bytes));
	EXPECT_EQ(read.SerializeAsString(), bytes);
}
