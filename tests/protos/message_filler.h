#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

// Sets every field of a message (and of the messages in it) to a value that
// is not the default, distinct per field, so a round trip that drops or
// mixes up a field shows. A one-of gets its member `oneof_member` (counted
// from 0, taken modulo the member count); Any fields hold a packed
// collection_channel_data.
class message_filler {
public:
	explicit message_filler(int oneof_member = 0) : oneof_member_(oneof_member) {}

	void fill(google::protobuf::Message &message, int depth = 0)
	{
		using google::protobuf::FieldDescriptor;
		const google::protobuf::Descriptor *descriptor = message.GetDescriptor();
		const google::protobuf::Reflection *reflection = message.GetReflection();

		if (descriptor->full_name() == "google.protobuf.Any") {
			fill_any(static_cast<google::protobuf::Any &>(message), depth);
			return;
		}
		for (int i = 0; i < descriptor->field_count(); ++i) {
			const FieldDescriptor *field = descriptor->field(i);
			if (const auto *oneof = field->real_containing_oneof()) {
				const int chosen = oneof_member_ % oneof->field_count();
				if (oneof->field(chosen) != field)
					continue;
			}
			const int count = field->is_repeated() ? 2 : 1;
			for (int n = 0; n < count; ++n)
				set_one(message, reflection, field, depth);
		}
	}

private:
	void fill_any(google::protobuf::Any &any, int depth);

	void set_one(google::protobuf::Message &message, const google::protobuf::Reflection *r,
		     const google::protobuf::FieldDescriptor *field, int depth)
	{
		using google::protobuf::FieldDescriptor;
		const int v = ++counter_;
		const bool rep = field->is_repeated();
		switch (field->cpp_type()) {
		case FieldDescriptor::CPPTYPE_INT32:
			rep ? r->AddInt32(&message, field, -v) : r->SetInt32(&message, field, -v);
			break;
		case FieldDescriptor::CPPTYPE_INT64: {
			// Timestamps want nanoseconds in range; other int64 go wide.
			const int64_t value = -(int64_t{v} << 33);
			rep ? r->AddInt64(&message, field, value) : r->SetInt64(&message, field, value);
			break;
		}
		case FieldDescriptor::CPPTYPE_UINT32:
			rep ? r->AddUInt32(&message, field, 0x80000000u + v)
			    : r->SetUInt32(&message, field, 0x80000000u + v);
			break;
		case FieldDescriptor::CPPTYPE_UINT64:
			rep ? r->AddUInt64(&message, field, (uint64_t{1} << 63) + v)
			    : r->SetUInt64(&message, field, (uint64_t{1} << 63) + v);
			break;
		case FieldDescriptor::CPPTYPE_DOUBLE:
			rep ? r->AddDouble(&message, field, v + 0.25) : r->SetDouble(&message, field, v + 0.25);
			break;
		case FieldDescriptor::CPPTYPE_FLOAT:
			rep ? r->AddFloat(&message, field, v + 0.5f) : r->SetFloat(&message, field, v + 0.5f);
			break;
		case FieldDescriptor::CPPTYPE_BOOL:
			rep ? r->AddBool(&message, field, true) : r->SetBool(&message, field, true);
			break;
		case FieldDescriptor::CPPTYPE_ENUM: {
			// The last declared value, so the zero value never hides a field.
			const int last = field->enum_type()->value(field->enum_type()->value_count() - 1)->number();
			rep ? r->AddEnumValue(&message, field, last) : r->SetEnumValue(&message, field, last);
			break;
		}
		case FieldDescriptor::CPPTYPE_STRING: {
			const std::string text = field->name() + " \xc3\xa9 " + std::to_string(v);
			rep ? r->AddString(&message, field, text) : r->SetString(&message, field, text);
			break;
		}
		case FieldDescriptor::CPPTYPE_MESSAGE:
			fill(rep ? *r->AddMessage(&message, field) : *r->MutableMessage(&message, field),
			     depth + 1);
			break;
		}
	}

	int oneof_member_;
	int counter_ = 0;
};

#include "protos/module-data/module_data.pb.h"

inline void message_filler::fill_any(google::protobuf::Any &any, int depth)
{
	qarn::collection_channel_data inner;
	message_filler(oneof_member_).fill(inner, depth + 1);
	any.PackFrom(inner);
}
