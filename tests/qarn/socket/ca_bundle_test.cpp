/*
 * Parses the built-in CA bundle with mbedTLS and compares the chain's length with the declared
 * count.
 */
#include "qarn/socket/ca_bundle.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <string_view>

using namespace qarn;

TEST(CaBundle, EveryCertificateParses)
{
	const auto pem = ca_bundle_pem();
	ASSERT_FALSE(pem.empty());
	// mbedTLS takes PEM only when the length passed includes a terminating zero byte.
	EXPECT_EQ(pem.back(), '\0');
	EXPECT_TRUE(std::string_view(reinterpret_cast<const char *>(pem.data())).starts_with("##"));

	mbedtls_x509_crt chain;
	mbedtls_x509_crt_init(&chain);
	EXPECT_EQ(mbedtls_x509_crt_parse(&chain, pem.data(), pem.size()), 0);
	size_t parsed = 0;
	for (const mbedtls_x509_crt *crt = &chain; crt != nullptr && crt->raw.len != 0; crt = crt->next)
		++parsed;
	EXPECT_EQ(parsed, ca_bundle_certificate_count());
	mbedtls_x509_crt_free(&chain);
}
