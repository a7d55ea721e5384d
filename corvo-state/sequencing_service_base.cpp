#include "corvo-state/sequencing_service_base.h"

namespace corvo_state {

namespace {

using asyncapi2::dispatch_parsed;

const asyncapi2::method_info sequencing_methods[] = {
	{0, "SubscribeSequencing", 1},
	{1, "GetTimeline", 0},
	{2, "AddToQueue", 0},
	{3, "SetQueue", 0},
	{4, "AssignSource", 0},
	{5, "GetNumUpcoming", 0},
	{6, "SetNumUpcoming", 0},
	{7, "GetNumRecent", 0},
	{8, "SetNumRecent", 0},
	{9, "DownloadImages", 0},
};

const asyncapi2::dispatch_fn<SequencingServiceBase> sequencing_dispatch[] = {
	dispatch_parsed<SequencingServiceBase, SubscribeSequencingRequest, SubscribeSequencingResponse, &SequencingServiceBase::SubscribeSequencing>,
	dispatch_parsed<SequencingServiceBase, GetTimelineRequest, TimelineResponse, &SequencingServiceBase::GetTimeline>,
	dispatch_parsed<SequencingServiceBase, AddToQueueRequest, QueueResponse, &SequencingServiceBase::AddToQueue>,
	dispatch_parsed<SequencingServiceBase, SetQueueRequest, QueueResponse, &SequencingServiceBase::SetQueue>,
	dispatch_parsed<SequencingServiceBase, AssignSourceRequest, AssignSourceResponse, &SequencingServiceBase::AssignSource>,
	dispatch_parsed<SequencingServiceBase, GetNumUpcomingRequest, NumUpcomingResponse, &SequencingServiceBase::GetNumUpcoming>,
	dispatch_parsed<SequencingServiceBase, SetNumUpcomingRequest, SetNumUpcomingResponse, &SequencingServiceBase::SetNumUpcoming>,
	dispatch_parsed<SequencingServiceBase, GetNumRecentRequest, NumRecentResponse, &SequencingServiceBase::GetNumRecent>,
	dispatch_parsed<SequencingServiceBase, SetNumRecentRequest, SetNumRecentResponse, &SequencingServiceBase::SetNumRecent>,
	dispatch_parsed<SequencingServiceBase, DownloadImagesRequest, DownloadImagesResponse, &SequencingServiceBase::DownloadImages>,
};

const asyncapi2::service_info sequencing_info = {"corvo_state.SequencingService", sequencing_methods, 10};

} // namespace

asyncapi2::lifetime SequencingServiceBase::call(uint32_t method_index, const std::string &request,
				 std::shared_ptr<asyncapi2::raw_response_context> context)
{
	return asyncapi2::dispatch_call(*this, sequencing_methods, sequencing_dispatch, "no such method in SequencingService",
					method_index, request, std::move(context));
}

const asyncapi2::service_info &SequencingServiceBase::info() const
{
	return sequencing_info;
}

} // namespace corvo_state
