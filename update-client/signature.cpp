#include "signature.h"

#include "command.h"
#include "files.h"
#include "fixed.h"
#include "log.h"

#include <mbedtls/base64.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cctype>
#include <cstdio>
#include <optional>

namespace vorn {
namespace {

// The label RFC 7468 gives a SubjectPublicKeyInfo.
constexpr std::string_view public_key_label = "PUBLIC KEY";

struct pem_block {
	std::string type;
	std::string der;
};

// The first well-formed PEM block of the text.
std::optional<pem_block> first_pem_block(const std::string &text)
{
	constexpr std::string_view begin_mark = "-----BEGIN ";
	constexpr std::string_view dashes = "-----";
	size_t at = 0;
	while ((at = text.find(begin_mark, at)) != std::string::npos) {
		const size_t type_start = at + begin_mark.size();
		at = type_start;
		const size_t type_end = text.find(dashes, type_start);
		if (type_end == std::string::npos)
			break;
		const std::string type = text.substr(type_start, type_end - type_start);
		if (type.find('\n') != std::string::npos)
			continue;
		const std::string end_line = "-----END " + type + "-----";
		const size_t body_start = type_end + dashes.size();
		const size_t body_end = text.find(end_line, body_start);
		if (body_end == std::string::npos)
			continue;

		std::string base64;
		for (size_t i = body_start; i < body_end; ++i)
			if (!std::isspace(static_cast<unsigned char>(text[i])))
				base64 += text[i];
		std::string der(base64.size(), '\0');
		size_t der_size = 0;
		if (mbedtls_base64_decode(reinterpret_cast<unsigned char *>(der.data()), der.size(), &der_size,
					  reinterpret_cast<const unsigned char *>(base64.data()), base64.size()) != 0)
			continue;
		der.resize(der_size);
		return pem_block{type, std::move(der)};
	}
	return std::nullopt;
}

std::string mbedtls_text(int code)
{
	char text[32];
	snprintf(text, sizeof(text), "mbedtls error -0x%04x", static_cast<unsigned>(-code));
	return text;
}

class rsaPublicKey final : public Unsigner {
public:
	explicit rsaPublicKey(std::unique_ptr<mbedtls_pk_context, void (*)(mbedtls_pk_context *)> key)
		: key_(std::move(key))
	{
	}

	bool Unsign(const std::string &data, const std::string &signature, std::string &error) const override
	{
		mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*key_);
		const size_t modulus_size = mbedtls_rsa_get_len(rsa);
		if (signature.size() != modulus_size) {
			error = "crypto/rsa: verification error";
			return false;
		}
		unsigned char digest[32];
		mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, 0);
		const int rc = mbedtls_rsa_rsassa_pkcs1_v15_verify(
			rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, sizeof(digest), digest,
			reinterpret_cast<const unsigned char *>(signature.data()));
		if (rc != 0) {
			error = "crypto/rsa: verification error";
			return false;
		}
		return true;
	}

private:
	std::unique_ptr<mbedtls_pk_context, void (*)(mbedtls_pk_context *)> key_;
};

void free_key(mbedtls_pk_context *key)
{
	mbedtls_pk_free(key);
	delete key;
}

std::unique_ptr<Unsigner> newUnsignerFromKey(std::unique_ptr<mbedtls_pk_context, void (*)(mbedtls_pk_context *)> key,
					     std::string &error)
{
	if (mbedtls_pk_get_type(key.get()) != MBEDTLS_PK_RSA) {
		error = std::string("unsupported key type ") + mbedtls_pk_get_name(key.get());
		return nullptr;
	}
	return std::make_unique<rsaPublicKey>(std::move(key));
}

} // namespace

std::unique_ptr<Unsigner> parsePublicKey(const std::string &pem, std::string &error)
{
	const std::optional<pem_block> block = first_pem_block(pem);
	if (!block) {
		error = "no PEM header found";
		return nullptr;
	}
	if (block->type != public_key_label) {
		error = "unsupported key type \"" + block->type + "\"";
		return nullptr;
	}

	std::unique_ptr<mbedtls_pk_context, void (*)(mbedtls_pk_context *)> key(new mbedtls_pk_context, free_key);
	mbedtls_pk_init(key.get());
	std::string der = block->der;
	auto *p = reinterpret_cast<unsigned char *>(der.data());
	const unsigned char *end = p + der.size();
	const int rc = mbedtls_pk_parse_subpubkey(&p, end, key.get());
	if (rc != 0) {
		error = "x509: cannot parse public key: " + mbedtls_text(rc);
		return nullptr;
	}
	if (p != end) {
		error = "x509: trailing data after ASN.1 of public-key";
		return nullptr;
	}
	return newUnsignerFromKey(std::move(key), error);
}

std::unique_ptr<Unsigner> loadPublicKey(const std::string &path, std::string &error)
{
	std::string pem;
	if (!read_file(path, pem, error))
		return nullptr;
	return parsePublicKey(pem, error);
}

std::unique_ptr<Unsigner> loadPublicKeyMelvok(std::string &error)
{
	const command_result tool = shellRunCommandEx(paths().eeprom_read, "", {"key"});
	if (!tool.success) {
		error = "error retrieving the public key";
		return nullptr;
	}
	vlog("%s", tool.output.c_str());
	return parsePublicKey(tool.output, error);
}

bool signatureVerify(const std::string &key_path, const std::string &signature_path, const std::string &data_path,
		     bool melvok)
{
	std::string error;
	const std::unique_ptr<Unsigner> key = melvok ? loadPublicKeyMelvok(error) : loadPublicKey(key_path, error);
	if (!key) {
		vlog("Cannot load public key: %s\n", error.c_str());
		return false;
	}
	std::string signature, data;
	if (!read_file(signature_path, signature, error, max_package_text)) {
		vlog("Cannot load signature file: %s\n", error.c_str());
		return false;
	}
	if (!read_file(data_path, data, error, max_package_text)) {
		vlog("Cannot load data file: %s\n", error.c_str());
		return false;
	}
	if (!key->Unsign(data, signature, error)) {
		vlog("Signature validation failed: %s\n", error.c_str());
		return false;
	}
	vlog("Signature validation succeed");
	return true;
}

} // namespace vorn
