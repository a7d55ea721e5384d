#include "proto-util/utf8_clean.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qarn {

namespace {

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

// Calls fn(message, field, index) for every set string field of the message
// and of every message inside it; index is -1 for a singular field.
template <typename MessageT, typename Fn>
void for_each_string(MessageT &message, Fn &&fn)
{
	const Reflection *reflection = message.GetReflection();
	std::vector<const FieldDescriptor *> fields;
	reflection->ListFields(message, &fields);
	for (const FieldDescriptor *field : fields) {
		if (field->type() == FieldDescriptor::TYPE_STRING) {
			if (!field->is_repeated()) {
				fn(message, field, -1);
				continue;
			}
			const int size = reflection->FieldSize(message, field);
			for (int i = 0; i < size; ++i)
				fn(message, field, i);
		} else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
			if (!field->is_repeated()) {
				if constexpr (std::is_const_v<MessageT>)
					for_each_string(reflection->GetMessage(message, field), fn);
				else
					for_each_string(*reflection->MutableMessage(&message, field), fn);
				continue;
			}
			const int size = reflection->FieldSize(message, field);
			for (int i = 0; i < size; ++i) {
				if constexpr (std::is_const_v<MessageT>)
					for_each_string(reflection->GetRepeatedMessage(message, field, i), fn);
				else
					for_each_string(*reflection->MutableRepeatedMessage(&message, field, i), fn);
			}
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
	for_each_string(message, [&](const Message &m, const FieldDescriptor *field, int index) {
		if (!utf8_is_valid(string_of(m, field, index, scratch)))
			note_field(names, field);
	});
	return names;
}

std::vector<std::string> clean_invalid_utf8(Message &message)
{
	std::vector<std::string> names;
	std::string scratch;
	for_each_string(message, [&](Message &m, const FieldDescriptor *field, int index) {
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

} // namespace qarn
