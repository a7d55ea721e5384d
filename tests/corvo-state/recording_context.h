#pragma once

// A reply channel that keeps every answer it is given, for tests that call
// the services on their own thread.

#include "corvo-state/service.h"

#include <memory>
#include <string>
#include <vector>

namespace corvo_state::test {

class recording_context final : public asyncapi2::raw_response_context {
public:
	void resolve(google::protobuf::Message &&response) override
	{
		std::unique_ptr<google::protobuf::Message> copy(response.New());
		copy->CopyFrom(response);
		responses.push_back(std::move(copy));
	}
	void reject(const std::string &text) override { rejections.push_back(text); }

	template <class Response>
	const Response &last() const
	{
		return dynamic_cast<const Response &>(*responses.back());
	}

	std::vector<std::unique_ptr<google::protobuf::Message>> responses;
	std::vector<std::string> rejections;
};

// A typed context over a fresh recording channel.
template <class Response>
struct recorded {
	std::shared_ptr<recording_context> channel = std::make_shared<recording_context>();
	asyncapi2::response_context<Response> context{channel};
};

} // namespace corvo_state::test
