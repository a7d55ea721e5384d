// Every message of the state services' schema, each field given a value,
// goes through protoc --decode from the schema sources and back through
// protoc --encode unchanged: the bytes the services write and the .proto
// files the hosts build from agree.

#include "protos/corvo-state/display.pb.h"
#include "protos/corvo-state/playback.pb.h"
#include "protos/corvo-state/playback_source.pb.h"
#include "protos/corvo-state/sequencing.pb.h"
#include "protos/corvo-state/session.pb.h"
#include "protos/corvo-state/track.pb.h"
#include "tests/support/command_output.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

constexpr int MAX_DEPTH = 8;

void fill(Message &m, int depth);

// One value of the field's type, set or added; the n-th value of a repeated
// field differs from the others.
void put(Message &m, const FieldDescriptor *f, int n, int depth)
{
	const Reflection *r = m.GetReflection();
	const bool rep = f->is_repeated();
	switch (f->cpp_type()) {
	case FieldDescriptor::CPPTYPE_INT32:
		rep ? r->AddInt32(&m, f, -7 - n) : r->SetInt32(&m, f, -7);
		break;
	case FieldDescriptor::CPPTYPE_INT64:
		rep ? r->AddInt64(&m, f, 1234567890123 + n) : r->SetInt64(&m, f, 1234567890123);
		break;
	case FieldDescriptor::CPPTYPE_UINT32:
		rep ? r->AddUInt32(&m, f, 4000000000u + n) : r->SetUInt32(&m, f, 4000000000u);
		break;
	case FieldDescriptor::CPPTYPE_UINT64:
		rep ? r->AddUInt64(&m, f, 18000000000000000000u + n) : r->SetUInt64(&m, f, 18000000000000000000u);
		break;
	case FieldDescriptor::CPPTYPE_DOUBLE:
		rep ? r->AddDouble(&m, f, 0.25 + n) : r->SetDouble(&m, f, 59.3293);
		break;
	case FieldDescriptor::CPPTYPE_FLOAT:
		rep ? r->AddFloat(&m, f, 0.5f + n) : r->SetFloat(&m, f, 1.5f);
		break;
	case FieldDescriptor::CPPTYPE_BOOL:
		rep ? r->AddBool(&m, f, n % 2 == 0) : r->SetBool(&m, f, true);
		break;
	case FieldDescriptor::CPPTYPE_ENUM: {
		const auto *e = f->enum_type();
		const auto *v = e->value(e->value_count() - 1 - (n % e->value_count()));
		rep ? r->AddEnum(&m, f, v) : r->SetEnum(&m, f, v);
		break;
	}
	case FieldDescriptor::CPPTYPE_STRING: {
		const std::string text = f->name() + " \"é\" " + std::to_string(n);
		rep ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
		break;
	}
	case FieldDescriptor::CPPTYPE_MESSAGE:
		fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
		break;
	}
}

// Every field set, the first of each oneof only, two entries in each list
// and map; messages nest up to a depth, enough for every message to carry
// its submessages filled.
void fill(Message &m, int depth)
{
	if (depth > MAX_DEPTH)
		return;
	const Descriptor *d = m.GetDescriptor();
	std::set<const google::protobuf::OneofDescriptor *> oneofs;
	for (int i = 0; i < d->field_count(); ++i) {
		const FieldDescriptor *f = d->field(i);
		if (const auto *o = f->real_containing_oneof(); o && !oneofs.insert(o).second)
			continue;
		const int count = f->is_repeated() ? 2 : 1;
		for (int n = 0; n < count; ++n)
			put(m, f, n, depth);
	}
}

void collect(const Descriptor *d, std::vector<const Descriptor *> &out)
{
	if (d->options().map_entry())
		return;
	out.push_back(d);
	for (int i = 0; i < d->nested_type_count(); ++i)
		collect(d->nested_type(i), out);
}

std::string read_all(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SchemaRoundTrip : public ::testing::Test {
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/corvo_schema_XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		dir = pattern;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	// protoc run in the schema directory on files of the test's own.
	std::string protoc(const std::string &mode, const Descriptor *d, const std::string &input, int &status)
	{
		const std::string in = dir + "/in";
		const std::string out = dir + "/out";
		std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
		const std::string errors = dir + "/errors";
		// protoc's warnings and errors go apart: the output holds only the
		// message, and a failure gives back what protoc said.
		const std::string command = "cd '" VANTREL_TEST_SOURCE_DIR "/../protos' && protoc --" + mode + "=" +
					    d->full_name() + " " + d->file()->name() + " < '" + in + "' > '" + out +
					    "' 2> '" + errors + "'";
		(void)command_output(command, &status);
		return read_all(status == 0 ? out : errors);
	}

	std::string dir;
};

} // namespace

TEST_F(SchemaRoundTrip, EveryMessageDecodesAndEncodesUnchanged)
{
	const FileDescriptor *files[] = {
		corvo_state::Display::descriptor()->file(),
		corvo_state::PlayingResponse::descriptor()->file(),
		corvo_state::PlaybackSource::descriptor()->file(),
		corvo_state::TimelineEntry::descriptor()->file(),
		corvo_state::TokenResponse::descriptor()->file(),
		corvo_state::Track::descriptor()->file(),
	};
	std::vector<const Descriptor *> messages;
	for (const FileDescriptor *file : files)
		for (int i = 0; i < file->message_type_count(); ++i)
			collect(file->message_type(i), messages);
	ASSERT_GT(messages.size(), 100u);

	google::protobuf::MessageFactory *factory = google::protobuf::MessageFactory::generated_factory();
	for (const Descriptor *d : messages) {
		SCOPED_TRACE(d->full_name());
		std::unique_ptr<Message> original(factory->GetPrototype(d)->New());
		fill(*original, 0);
		const std::string bytes = original->SerializeAsString();

		int status = -1;
		const std::string text = protoc("decode", d, bytes, status);
		ASSERT_EQ(status, 0) << text;
		// A message without fields has nothing to show; any other shows each.
		if (d->field_count() > 0) {
			EXPECT_FALSE(text.empty());
		}
		const std::string encoded = protoc("encode", d, text, status);
		ASSERT_EQ(status, 0) << encoded << "\nfrom:\n" << text;

		std::unique_ptr<Message> back(factory->GetPrototype(d)->New());
		ASSERT_TRUE(back->ParseFromString(encoded));
		EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *back))
			<< text << "\n---\n"
			<< back->DebugString();
	}
}

// The sequencing schema names every schema its messages build on, the
// display one among them.
TEST(SchemaImports, TheSequencingSchemaImportsWhatItsSourcesShow)
{
	const FileDescriptor *sequencing = corvo_state::TimelineEntry::descriptor()->file();
	std::vector<std::string> imports;
	for (int i = 0; i < sequencing->dependency_count(); ++i)
		imports.push_back(sequencing->dependency(i)->name());
	for (const char *wanted : {"corvo-state/display.proto", "corvo-state/playback_source.proto",
				   "corvo-state/track.proto", "shared/enums.proto", "shared/playback_origin.proto"})
		EXPECT_NE(std::find(imports.begin(), imports.end(), wanted), imports.end()) << wanted;
}

TEST_F(SchemaRoundTrip, BytesThatAreNoMessageAreRefusedByBoth)
{
	// A field tag of number 0 and a length past the end: neither the
	// generated code nor protoc takes them.
	const std::string broken("\x00\x01\x0a\x7f", 4);
	corvo_state::TimelineResponse parsed;
	EXPECT_FALSE(parsed.ParseFromString(broken));
	int status = 0;
	(void)protoc("decode", corvo_state::TimelineResponse::descriptor(), broken, status);
	EXPECT_NE(status, 0);
}
