// The package header's signature: RSASSA-PKCS1-v1_5 over the SHA-256 digest
// of the exact bytes of "header", checked with a PEM SubjectPublicKeyInfo key.
#pragma once

#include <memory>
#include <string>

namespace vorn {

class Unsigner {
public:
	virtual ~Unsigner() = default;
	// True when signature signs data; else error says why.
	virtual bool Unsign(const std::string &data, const std::string &signature, std::string &error) const = 0;
};

// The key in the PEM file at path; none, with the reason in error.
std::unique_ptr<Unsigner> loadPublicKey(const std::string &path, std::string &error);

// The key that the device's EEPROM holds, on the melvok product line.
std::unique_ptr<Unsigner> loadPublicKeyMelvok(std::string &error);

// The first PEM block of the text, which must be an RSA SubjectPublicKeyInfo.
std::unique_ptr<Unsigner> parsePublicKey(const std::string &pem, std::string &error);

bool signatureVerify(const std::string &key_path, const std::string &signature_path, const std::string &data_path,
		     bool melvok);

} // namespace vorn
