#define UNITTEST_MODULE "kcore::tests"
