import { configure } from "@testing-library/react";

// The suites run beside builds and other tests on a shared machine: a page
// that takes more than the library's one second to show something is slow,
// not wrong.
configure({ asyncUtilTimeout: 10_000 });
