#include "header.h"

#include "files.h"
#include "json_fields.h"
#include "log.h"

namespace vorn {
namespace {

bool read_images(const json &value, std::vector<Image> &images, std::string &error)
{
	if (!value.is_array()) {
		error = "cannot read " + std::string(value.type_name()) + " into field Images of type []Image";
		return false;
	}
	std::vector<Image> list;
	for (const json &item : value) {
		Image image;
		const json_field fields[] = {
			{"Target", &image.Target},
			{"Version", &image.Version},
			{"Filename", &image.Filename},
			{"Sha256", &image.Sha256},
		};
		if (!json_read_object(item, fields, error))
			return false;
		list.push_back(std::move(image));
	}
	images = std::move(list);
	return true;
}

bool decode(const std::string &text, Header &header, std::string &error)
{
	json value;
	if (!json_parse(text, value, error))
		return false;
	const json_field fields[] = {
		{"Version", &header.Version},
		{"Machines", &header.Machines},
		{"TargetImages", &header.TargetImages},
		{"Description", &header.Description},
		{"Images", [&header](const json &images, std::string &why) { return read_images(images, header.Images, why); }},
	};
	return json_read_object(value, fields, error);
}

void log_header(const Header &header)
{
	vlog("header: version: %s\n", header.Version.c_str());
	vlog("header: description: %s\n", header.Description.c_str());
	for (size_t i = 0; i < header.Machines.size(); ++i)
		vlog("Machine[%zu] %s\n", i, header.Machines[i].c_str());
	for (size_t i = 0; i < header.Images.size(); ++i) {
		const Image &image = header.Images[i];
		vlog("header: Image[%zu] target %s\n", i, image.Target.c_str());
		if (!image.Version.empty())
			vlog("header: Image[%zu] version %s\n", i, image.Version.c_str());
		vlog("header: Image[%zu] filename %s\n", i, image.Filename.c_str());
		vlog("header: Image[%zu] sha256 %s\n", i, image.Sha256.c_str());
	}
	for (size_t i = 0; i < header.TargetImages.size(); ++i)
		vlog("header: TargetImage[%zu] %s\n", i, header.TargetImages[i].c_str());
}

} // namespace

std::optional<Header> headerParse(const std::string &work_dir)
{
	std::string text, error;
	if (!read_file(work_dir + "/header", text, error, max_package_text)) {
		vlog("File error: %s\n", error.c_str());
		return std::nullopt;
	}
	Header header;
	if (!decode(text, header, error)) {
		vlog("Cannot parse header: %s\n", error.c_str());
		return std::nullopt;
	}
	if (header.Version != "1") {
		vlog("Update header version mismatch: %s\n", header.Version.c_str());
		return std::nullopt;
	}
	log_header(header);
	return header;
}

} // namespace vorn
