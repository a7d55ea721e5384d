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
// The hash always belongs to the text, also in a default (empty) id.
class qarn_track_id final : public qarn_serializable {
public:
	// The text with its terminator; the byte form is exactly this buffer.
	static constexpr size_t ID_SIZE = 129;

	qarn_track_id() noexcept = default;
	// A text of ID_SIZE bytes or more is refused whole: the id stays empty
	// and the bounded copy logs it, so it never turns into another track.
	explicit qarn_track_id(std::string_view text);
	explicit qarn_track_id(const char *text);

	const char *c_str() const noexcept { return id; }
	std::string_view view() const noexcept { return id; }
	uint32_t get_hash() const noexcept { return hash; }
	bool empty() const noexcept { return id[0] == '\0'; }

	// The hash decides quickly; equal hashes still compare the texts, so a
	// collision never makes two tracks one.
	friend bool operator==(const qarn_track_id &a, const qarn_track_id &b) noexcept
	{
		return a.hash == b.hash && std::strcmp(a.id, b.id) == 0;
	}
	// By text, bytes taken as unsigned: ordered sets and maps of ids.
	friend bool operator<(const qarn_track_id &a, const qarn_track_id &b) noexcept;

	// The 129 bytes of the buffer; the hash is never stored.
	ret_t serialize(qarn_file_interface &file) const override;
	// Refuses (FAIL_BAD_DATA) a buffer without a terminator and then keeps
	// the id it had; the hash is recomputed from the text read.
	ret_t unserialize(qarn_file_interface &file) override;

private:
	void assign(std::string_view text);

	// Zero behind the text, so the byte form carries no stale bytes.
	char id[ID_SIZE]{};
	uint32_t hash = FNV1A_32_BASIS;
};

std::ostream &operator<<(std::ostream &out, const qarn_track_id &id);

// {"track_id": text}
void to_json(nlohmann::json &out, const qarn_track_id &id);

} // namespace qarn
