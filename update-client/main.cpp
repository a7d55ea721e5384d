#include "client.h"
#include "fixed.h"

#include <cstdlib>

int main(int argc, char **argv)
{
#ifdef VORN_TEST_ROOT
	// The test build runs against a private tree named by the environment.
	if (const char *root = std::getenv("VORN_TEST_ROOT"))
		vorn::paths_set_root(root);
#endif
	return vorn::clientRun(argc, argv);
}
