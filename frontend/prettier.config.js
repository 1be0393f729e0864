// The front end's layout, checked by scripts/check-format: Prettier's
// defaults at the 120 columns the C++ code is held to.
export default {
  printWidth: 120,
};
