// Reads one imported YAML text away from the page's thread, so the window
// keeps painting and answering while a large file is read.
import { readYamlDocument } from "./yamlDocument";

onmessage = (event: MessageEvent<string>) => {
  postMessage(readYamlDocument(event.data));
};
