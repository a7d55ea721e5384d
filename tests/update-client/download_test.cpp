// Requests to a real HTTPS server on loopback that wants the client's
// certificate.
#include "download.h"
#include "exit_codes.h"
#include "fixture.h"

#include <filesystem>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

class download_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		write_text(root / "mnt/shadow/client-certificate.pem", read_text(server.client_pem()));
		write_text(root / "etc/ssl/certs/ca-certificates.crt", read_text(server.ca_file()));
		write_text(files / "payload/readme.txt", "update payload\n");
		run_ok({"tar", "-cf", files / "pkg.tar", "-C", files / "payload", "readme.txt"});
		config.WorkSubDir = "work";
		config.SdCardRootKiB = 204800;
	}

	int download(const std::string &path)
	{
		fs::remove_all(work);
		return vorn::downloadImage(config, server.url(path), cache, etag);
	}

	temp_dir files;
	https_server server{files.path()};
	vorn::Config config;
	vorn::HttpCache cache{root / "tmp/cache.txt"};
	std::string etag;
	std::string work = root / "tmp/work";
};

TEST_F(download_test, presents_the_certificate_and_the_device_headers)
{
	ASSERT_EQ(download("/file/pkg.tar"), vorn::EXIT_OK) << all_lines();
	EXPECT_EQ(read_text(work + "/readme.txt"), "update payload\n");
	EXPECT_EQ(etag, "\"tag-pkg.tar-10240\"");
	EXPECT_TRUE(logged("Received Content-Type: \"application/x-tar\""));
	EXPECT_TRUE(logged("Remote Update image size is 10240 bytes"));

	const auto requests = server.requests();
	ASSERT_EQ(requests.size(), 1u);
	const auto &r = requests[0];
	EXPECT_EQ(r.header("X-Device-Id-0"), "eth0");
	EXPECT_EQ(r.header("X-Device-Key-0"), "00:11:22:33:44:55");
	EXPECT_EQ(r.header("X-Device-Id-1"), "serial");
	EXPECT_EQ(r.header("X-Device-Key-1"), "SN42");
	EXPECT_EQ(r.header("X-Device-Version"), "omdal-image-20240101");
	EXPECT_EQ(r.header("X-Device-Model"), "Omdal");
	EXPECT_EQ(r.header("X-Device-Device"), "omdal-test");
	EXPECT_EQ(r.header("User-Agent"), "vorn-update-client");
	EXPECT_EQ(r.header("X-Device-Mode"), "Update");
	EXPECT_NE(r.header("Accept-Encoding").find("gzip"), std::string::npos);
	EXPECT_EQ(r.header("If-None-Match"), "");
	std::vector<std::string> names;
	for (const auto &[name, value] : r.headers)
		names.push_back(name);
	EXPECT_NE(std::find(names.begin(), names.end(), "X-Device-Model"), names.end()) << "canonical capitalisation";
}

TEST_F(download_test, known_entity_tag_gets_304_and_nothing_is_downloaded)
{
	ASSERT_EQ(download("/file/pkg.tar"), vorn::EXIT_OK);
	const std::string stored = etag;
	cache.SetETag(server.url("/file/pkg.tar"), stored);
	EXPECT_EQ(download("/file/pkg.tar"), vorn::EXIT_NOTHING_DOWNLOADED);
	EXPECT_TRUE(logged("304 Not Modified"));
	EXPECT_FALSE(exists(work + "/readme.txt"));
	EXPECT_EQ(server.requests().back().header("If-None-Match"), stored);
}

TEST_F(download_test, follows_ten_redirects_with_the_headers_and_no_more)
{
	EXPECT_EQ(download("/redirect/10/pkg.tar"), vorn::EXIT_OK) << all_lines();
	const auto requests = server.requests();
	ASSERT_EQ(requests.size(), 11u);
	EXPECT_EQ(requests.back().path, "/file/pkg.tar");
	EXPECT_EQ(requests.back().header("X-Device-Device"), "omdal-test");

	EXPECT_EQ(download("/redirect/11/pkg.tar"), vorn::EXIT_NOTHING_DOWNLOADED);
	EXPECT_TRUE(logged("redirects"));
}

TEST_F(download_test, json_link_reply_names_the_package)
{
	EXPECT_EQ(download("/link/omdal-image-20240202/pkg.tar"), vorn::EXIT_OK) << all_lines();
	EXPECT_EQ(read_text(work + "/readme.txt"), "update payload\n");
	EXPECT_EQ(etag, "\"tag-pkg.tar-10240\"");
	auto requests = server.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].path, "/file/pkg.tar");

	EXPECT_EQ(download("/link/omdal-image-20240101/pkg.tar"), vorn::EXIT_SAME_VERSION);
	EXPECT_EQ(server.requests().size(), 3u) << "the running version is not fetched";

	EXPECT_EQ(download("/badlink"), vorn::EXIT_NOTHING_DOWNLOADED);
}

TEST_F(download_test, answers_that_carry_no_package)
{
	EXPECT_EQ(download("/notype/pkg.tar"), vorn::EXIT_NOTHING_DOWNLOADED);
	EXPECT_TRUE(logged("received invalid Content-Type"));
	EXPECT_EQ(download("/status/404"), vorn::EXIT_NOTHING_DOWNLOADED);
	EXPECT_TRUE(logged("404 Not Found"));
	EXPECT_EQ(vorn::downloadImage(config, "", cache, etag), vorn::EXIT_NOTHING_DOWNLOADED);
	EXPECT_EQ(vorn::downloadImage(config, "ftp://127.0.0.1/x", cache, etag), vorn::EXIT_NOTHING_DOWNLOADED);
}

TEST_F(download_test, gzip_coded_answer_has_no_known_size)
{
	EXPECT_EQ(download("/gzip/pkg.tar"), vorn::EXIT_OK) << all_lines();
	EXPECT_EQ(read_text(work + "/readme.txt"), "update payload\n");
	EXPECT_TRUE(logged("Cannot retrieve Content-Length, assuming image size 209715200 bytes"));

	// The assumed size goes to the free-space check.
	config.QuitOnNoSDSpace = true;
	config.SdCardRootKiB = INT32_MAX;
	write_text(root / "proc/mounts", "/dev/sdx " + (root / "mnt/data") + " ext4 rw 0 0\n");
	EXPECT_EQ(download("/gzip/pkg.tar"), vorn::EXIT_NO_SPACE);
	EXPECT_TRUE(logged("Not enough space on the SD card"));
}

TEST_F(download_test, without_a_certificate_the_request_goes_out_plain_and_is_refused)
{
	fs::remove(root / "mnt/shadow/client-certificate.pem");
	EXPECT_EQ(download("/file/pkg.tar"), vorn::EXIT_NOTHING_DOWNLOADED);
	EXPECT_TRUE(logged("WARNING: Failed to load client certificates"));
}

TEST_F(download_test, a_stalled_server_is_abandoned)
{
	vorn::limits_for_test().stall_secs = 2;
	EXPECT_EQ(download("/stall"), vorn::EXIT_UNPACK);
	EXPECT_TRUE(logged("cannot extract update image"));
}

} // namespace
} // namespace vorn_test
