#pragma once

// The method table of corvo_state.SequencingService: one typed operation per rpc of
// corvo-state/sequencing.proto, addressed by its index there.
// Threads: the application thread, like every state service.

#include "corvo-state/service.h"
#include "protos/corvo-state/sequencing.pb.h"

namespace corvo_state {

class SequencingServiceBase : public asyncapi2::service {
public:
	asyncapi2::lifetime call(uint32_t method_index, const std::string &request,
				 std::shared_ptr<asyncapi2::raw_response_context> context) override;
	const asyncapi2::service_info &info() const override;

	virtual asyncapi2::lifetime SubscribeSequencing(SubscribeSequencingRequest &&request, asyncapi2::response_context<SubscribeSequencingResponse> context) = 0;
	virtual asyncapi2::lifetime GetTimeline(GetTimelineRequest &&request, asyncapi2::response_context<TimelineResponse> context) = 0;
	virtual asyncapi2::lifetime AddToQueue(AddToQueueRequest &&request, asyncapi2::response_context<QueueResponse> context) = 0;
	virtual asyncapi2::lifetime SetQueue(SetQueueRequest &&request, asyncapi2::response_context<QueueResponse> context) = 0;
	virtual asyncapi2::lifetime AssignSource(AssignSourceRequest &&request, asyncapi2::response_context<AssignSourceResponse> context) = 0;
	virtual asyncapi2::lifetime GetNumUpcoming(GetNumUpcomingRequest &&request, asyncapi2::response_context<NumUpcomingResponse> context) = 0;
	virtual asyncapi2::lifetime SetNumUpcoming(SetNumUpcomingRequest &&request, asyncapi2::response_context<SetNumUpcomingResponse> context) = 0;
	virtual asyncapi2::lifetime GetNumRecent(GetNumRecentRequest &&request, asyncapi2::response_context<NumRecentResponse> context) = 0;
	virtual asyncapi2::lifetime SetNumRecent(SetNumRecentRequest &&request, asyncapi2::response_context<SetNumRecentResponse> context) = 0;
	virtual asyncapi2::lifetime DownloadImages(DownloadImagesRequest &&request, asyncapi2::response_context<DownloadImagesResponse> context) = 0;
};

} // namespace corvo_state
