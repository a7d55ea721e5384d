#pragma once

#include "qarn/track/serializable.h"
#include "util/string.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string_view>

namespace qarn {

// Names a track: the catalogue's id text (at most 128 bytes) and its hash.
// The hash always belongs to the text, also in a default (empty) id. The
// text is held in the object when short, as nearly every id is, and on the
// heap when longer: an index of tens of thousands of tracks holds one each.
// Its byte form is still the 129-byte zero-padded field.
class qarn_track_id final : public qarn_serializable {
public:
	// The text with its terminator; the byte form is exactly this buffer.
	static constexpr size_t ID_SIZE = 129;

	qarn_track_id() noexcept { short_[0] = '\0'; }
	// A text of ID_SIZE bytes or more is refused whole: the id stays empty
	// and the bounded copy logs it, so it never turns into another track.
	explicit qarn_track_id(std::string_view text);
	explicit qarn_track_id(const char *text);
	qarn_track_id(const qarn_track_id &other);
	qarn_track_id(qarn_track_id &&other) noexcept;
	qarn_track_id &operator=(const qarn_track_id &other);
	qarn_track_id &operator=(qarn_track_id &&other) noexcept;
	~qarn_track_id() override;

	const char *c_str() const noexcept { return is_long() ? long_ : short_; }
	std::string_view view() const noexcept { return {c_str(), length_}; }
	uint32_t get_hash() const noexcept { return hash; }
	bool empty() const noexcept { return length_ == 0; }

	// The hash decides quickly; equal hashes still compare the texts, so a
	// collision never makes two tracks one.
	friend bool operator==(const qarn_track_id &a, const qarn_track_id &b) noexcept
	{
		return a.hash == b.hash && a.length_ == b.length_ && std::memcmp(a.c_str(), b.c_str(), a.length_) == 0;
	}
	// By text, bytes taken as unsigned: ordered sets and maps of ids.
	friend bool operator<(const qarn_track_id &a, const qarn_track_id &b) noexcept;

	// Appends the 129-byte field: the text, zeros behind it.
	void append_field(std::string &out) const;
	// The 129 bytes of the field; the hash is never stored.
	ret_t serialize(qarn_file_interface &file) const override;
	// Refuses (FAIL_BAD_DATA) a buffer without a terminator and then keeps
	// the id it had; the hash is recomputed from the text read.
	ret_t unserialize(qarn_file_interface &file) override;

private:
	// Texts shorter than this stay in the object.
	static constexpr size_t SHORT_SIZE = 40;

	bool is_long() const noexcept { return length_ >= SHORT_SIZE; }
	void assign(std::string_view text);
	void release() noexcept;
	// Moves other's text here (hash and length already copied) and empties it.
	void take(qarn_track_id &other) noexcept;

	union {
		char short_[SHORT_SIZE];
		char *long_;
	};
	uint32_t hash = FNV1A_32_BASIS;
	// Bytes of the text, at most ID_SIZE - 1.
	uint8_t length_ = 0;
};

std::ostream &operator<<(std::ostream &out, const qarn_track_id &id);

// {"track_id": text}
void to_json(nlohmann::json &out, const qarn_track_id &id);

} // namespace qarn
