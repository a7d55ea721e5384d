#include "proto-util/utf8_clean.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <unordered_map>

namespace qarn {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Length of the well-formed sequence that starts the text, 0 when it is
// ill-formed (Unicode's table of well-formed byte sequences).
size_t sequence_length(const unsigned char *p, size_t n) noexcept
{
	const unsigned char b0 = p[0];
	if (b0 < 0x80)
		return 1;

	size_t length;
	unsigned char low = 0x80, high = 0xBF; // range of the second byte
	if (b0 >= 0xC2 && b0 <= 0xDF) {
		length = 2;
	} else if (b0 >= 0xE0 && b0 <= 0xEF) {
		length = 3;
		if (b0 == 0xE0)
			low = 0xA0; // overlong
		else if (b0 == 0xED)
			high = 0x9F; // surrogates
	} else if (b0 >= 0xF0 && b0 <= 0xF4) {
		length = 4;
		if (b0 == 0xF0)
			low = 0x90; // overlong
		else if (b0 == 0xF4)
			high = 0x8F; // above U+10FFFF
	} else {
		return 0;
	}

	if (n < length || p[1] < low || p[1] > high)
		return 0;
	for (size_t i = 2; i < length; ++i)
		if (p[i] < 0x80 || p[i] > 0xBF)
			return 0;
	return length;
}

// The fields of one message type that can hold text: its string fields and
// its message fields whose type holds text somewhere. Most stored messages
// are mostly numbers and times, so this skips the bulk of them.
struct text_fields {
	std::vector<const FieldDescriptor *> strings;
	std::vector<const FieldDescriptor *> messages;
	bool any() const noexcept { return !strings.empty() || !messages.empty(); }
};

class text_plan {
public:
	const text_fields &of(const Descriptor *type)
	{
		auto [it, inserted] = plans_.try_emplace(type);
		entry &e = it->second; // stays valid: the map's nodes do not move
		if (!inserted)
			return e.fields;
		for (int i = 0; i < type->field_count(); ++i) {
			const FieldDescriptor *field = type->field(i);
			if (field->type() == FieldDescriptor::TYPE_STRING)
				e.fields.strings.push_back(field);
			else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
				 holds_text(field->message_type()))
				e.fields.messages.push_back(field);
		}
		e.done = true;
		return e.fields;
	}

private:
	struct entry {
		text_fields fields;
		bool done = false;
	};

	bool holds_text(const Descriptor *type)
	{
		// A type still being looked at holds itself somewhere: keep it.
		const auto it = plans_.find(type);
		if (it != plans_.end() && !it->second.done)
			return true;
		return of(type).any();
	}

	std::unordered_map<const Descriptor *, entry> plans_;
};

// Calls fn(message, field, index) for every set string field of the message
// and of every message inside it; index is -1 for a singular field.
template <typename MessageT, typename Fn>
void for_each_string(MessageT &message, text_plan &plan, Fn &&fn)
{
	const Reflection *reflection = message.GetReflection();
	const text_fields &fields = plan.of(message.GetDescriptor());
	for (const FieldDescriptor *field : fields.strings) {
		if (!field->is_repeated()) {
			if (reflection->HasField(message, field))
				fn(message, field, -1);
			continue;
		}
		const int size = reflection->FieldSize(message, field);
		for (int i = 0; i < size; ++i)
			fn(message, field, i);
	}
	for (const FieldDescriptor *field : fields.messages) {
		if (!field->is_repeated()) {
			if (!reflection->HasField(message, field))
				continue;
			if constexpr (std::is_const_v<MessageT>)
				for_each_string(reflection->GetMessage(message, field), plan, fn);
			else
				for_each_string(*reflection->MutableMessage(&message, field), plan, fn);
			continue;
		}
		const int size = reflection->FieldSize(message, field);
		for (int i = 0; i < size; ++i) {
			if constexpr (std::is_const_v<MessageT>)
				for_each_string(reflection->GetRepeatedMessage(message, field, i), plan, fn);
			else
				for_each_string(*reflection->MutableRepeatedMessage(&message, field, i), plan,
						fn);
		}
	}
}

const std::string &string_of(const Message &message, const FieldDescriptor *field, int index,
			     std::string &scratch)
{
	const Reflection *reflection = message.GetReflection();
	return index < 0 ? reflection->GetStringReference(message, field, &scratch)
			 : reflection->GetRepeatedStringReference(message, field, index, &scratch);
}

void note_field(std::vector<std::string> &names, const FieldDescriptor *field)
{
	if (names.empty() || names.back() != field->full_name())
		names.push_back(field->full_name());
}

bool read_varint(const unsigned char *&p, const unsigned char *end, uint64_t &value) noexcept
{
	value = 0;
	for (int shift = 0; shift < 64 && p < end; shift += 7) {
		const unsigned char c = *p++;
		value |= static_cast<uint64_t>(c & 0x7F) << shift;
		if (!(c & 0x80))
			return true;
	}
	return false;
}

// Walks serialized bytes of the type; false when a string field in them is
// not UTF-8. Bytes it cannot follow are left to the parser to judge.
bool wire_text_valid(const Descriptor *type, const unsigned char *p, const unsigned char *end,
		     text_plan &plan, int depth)
{
	if (depth > 100 || !plan.of(type).any())
		return true;
	while (p < end) {
		uint64_t tag;
		if (!read_varint(p, end, tag))
			return true;
		uint64_t skip = 0;
		switch (tag & 7) {
		case 0: {
			uint64_t ignored;
			if (!read_varint(p, end, ignored))
				return true;
			continue;
		}
		case 1:
			skip = 8;
			break;
		case 5:
			skip = 4;
			break;
		case 2: {
			if (!read_varint(p, end, skip) || skip > static_cast<uint64_t>(end - p))
				return true;
			const FieldDescriptor *field =
				type->FindFieldByNumber(static_cast<int>(tag >> 3));
			if (field && field->type() == FieldDescriptor::TYPE_STRING) {
				if (!utf8_is_valid({reinterpret_cast<const char *>(p), static_cast<size_t>(skip)}))
					return false;
			} else if (field && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
				if (!wire_text_valid(field->message_type(), p, p + skip, plan, depth + 1))
					return false;
			}
			break;
		}
		default:
			return true;
		}
		if (skip > static_cast<uint64_t>(end - p))
			return true;
		p += skip;
	}
	return true;
}

} // namespace

bool utf8_is_valid(std::string_view text) noexcept
{
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	size_t n = text.size();
	while (n > 0) {
		const size_t length = sequence_length(p, n);
		if (length == 0)
			return false;
		p += length;
		n -= length;
	}
	return true;
}

void utf8_clean(std::string &text)
{
	auto *p = reinterpret_cast<unsigned char *>(text.data());
	size_t n = text.size();
	while (n > 0) {
		size_t length = sequence_length(p, n);
		if (length == 0) {
			*p = '?';
			length = 1;
		}
		p += length;
		n -= length;
	}
}

std::vector<std::string> find_invalid_utf8(const Message &message)
{
	std::vector<std::string> names;
	std::string scratch;
	text_plan plan;
	for_each_string(message, plan, [&](const Message &m, const FieldDescriptor *field, int index) {
		if (!utf8_is_valid(string_of(m, field, index, scratch)))
			note_field(names, field);
	});
	return names;
}

std::vector<std::string> clean_invalid_utf8(Message &message)
{
	std::vector<std::string> names;
	std::string scratch;
	text_plan plan;
	for_each_string(message, plan, [&](Message &m, const FieldDescriptor *field, int index) {
		std::string text = string_of(m, field, index, scratch);
		if (utf8_is_valid(text))
			return;
		utf8_clean(text);
		const Reflection *reflection = m.GetReflection();
		if (index < 0)
			reflection->SetString(&m, field, std::move(text));
		else
			reflection->SetRepeatedString(&m, field, index, std::move(text));
		note_field(names, field);
	});
	return names;
}


bool serialized_text_is_utf8(const Descriptor *type, std::string_view bytes)
{
	text_plan plan;
	const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
	return wire_text_valid(type, p, p + bytes.size(), plan, 0);
}

} // namespace qarn
