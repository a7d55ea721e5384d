#pragma once

// The results of a back-end exchange that say the network, the server or
// its load failed, not the exchange: periodic tasks that talk to the back
// end ignore them for their device error and retry with back-off.

#include "util/ret_value.h"

#include <array>

namespace qarn {

inline constexpr std::array<ret_code_t, 13> TRANSIENT_NETWORK_FAILURES{
	FAIL_UNAVAILABLE,   FAIL_CONNECT,	 FAIL_NOT_CONNECTED,	  DNS_DOES_NOT_EXIST,	   DNS_ERROR,
	FAIL_TIMEOUT,	    FAIL_SOCKET_ERROR,	 FAIL_END_OF_FILE,	  FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL,
	FAIL_SHUTTING_DOWN, T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS,
};

} // namespace qarn
