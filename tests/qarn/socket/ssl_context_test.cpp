/*
 * Checks how a TLS engine error becomes a ret_t and which certificates a new context trusts. The
 * extra trusted PEM is set outside any context and read when one is built, so it has to be set
 * first, and the fixture empties it after each test to keep it from the next.
 */
#include "qarn/socket/ssl_context.h"

#include "qarn/socket/ca_bundle.h"

#include <gtest/gtest.h>
#include <mbedtls/error.h>
#include <mbedtls/x509.h>

#include <string>

using namespace qarn;

namespace {

// An mbedTLS chain starts with a node that exists even when nothing was parsed into it. A node
// without raw data therefore ends the count, and an empty chain gives 0.
size_t chain_length(const mbedtls_x509_crt &chain)
{
	size_t n = 0;
	for (const mbedtls_x509_crt *crt = &chain; crt != nullptr && crt->raw.len != 0; crt = crt->next)
		++n;
	return n;
}

// A certificate block whose body is cut short: it cannot parse.
const char *const broken_pem = R"(-----BEGIN CERTIFICATE-----
MIIBfDCCASOgAwIBAgIUYZ2eXzJ6bnxqJ3mQEpbQ9wF4JjYwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJVW5pdCBSb290MB4XDTI0MDEwMTAwMDAwMFoXDTQ0MDEwMTAw
MDAwMFowFDESMBAGA1UEAwwJVW5pdCBSb290MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAEDmwG3p8n4dpm4k8WsW7y1xM1n2b0G5yqg7r3yEiS1S5u0tN0a0v4y4Tr
i0y5h3w8m7T7vQd3f6Q6c8Gk6b5l4qNTMFEwHQYDVR0OBBYEFK3R0m0qX0l1oXhN
b1jQ2W9v6d7QMB8GA1UdIwQYMBaAFK3R0m0qX0l1oXhNb1jQ2W9v6d7QMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgRkKq1d5v0q7Zb0ZpH3nQ6c5f
-----END CERTIFICATE-----
)";

class ExtraTrust : public ::testing::Test {
protected:
	void TearDown() override { set_extra_trusted_pem({}); }
};

} // namespace

TEST(SslErrorRet, EmptyForZeroAndEngineTextOtherwise)
{
	EXPECT_EQ(ssl_error_ret(5, 0, QARN_FFL), nullptr);

	const ret_t ret = ssl_error_ret(5, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, QARN_FFL);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_SSL_ERROR);
	char text[2048];
	mbedtls_strerror(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, text, sizeof(text));
	// The code is -0x2700, shown as 32-bit hex: 0x100000000 - 0x2700 = 0xffffd900.
	EXPECT_EQ(ret->get_message(), std::string("socket id: 5 ffffd900: ") + text);
}

TEST_F(ExtraTrust, ContextsTrustTheWholeBundleAndNothingExtraByDefault)
{
	qarn_ssl_context first;
	qarn_ssl_context second;
	EXPECT_EQ(chain_length(first.ca_chain()), ca_bundle_certificate_count());
	// Each loop seeds its own generator; the bundle is parsed once.
	EXPECT_NE(&first.ctr_drbg, &second.ctr_drbg);
	EXPECT_EQ(&first.ca_chain(), &second.ca_chain());
}

TEST_F(ExtraTrust, BrokenExtraCertificateStopsTheProgram)
{
	set_extra_trusted_pem(broken_pem);
	// The block runs in a child process, so this one survives and TearDown still removes the
	// broken PEM.
	EXPECT_DEATH({ qarn_ssl_context context; }, "socket id: -1");
}
