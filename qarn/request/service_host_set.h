#pragma once

#include <string>

namespace qarn {

class qarn_config;

// The hosts of the back end's own services: the only hosts the player's
// credentials go to and whose clock the player trusts.
class service_host_set {
public:
	virtual ~service_host_set() = default;
	virtual bool is_service_host(const std::string &host) const = 0;
};

// The hosts of the service URLs the configuration names now (each kind's
// "<kind>_host" setting, or the built-in URL).
class config_service_hosts final : public service_host_set {
public:
	explicit config_service_hosts(const qarn_config &config) noexcept : config_(config) {}

	bool is_service_host(const std::string &host) const override;

private:
	const qarn_config &config_;
};

} // namespace qarn
