// A configuration is imported only from files named .yaml or .yml, in any
// letter case.
export function isYamlFile(file: File): boolean {
  return /\.ya?ml$/i.test(file.name);
}
