import { useTranslation } from "react-i18next";

import { openFileDialog } from "../bridge";
import { Button } from "./Button";
import { TextField, type TextFieldProps } from "./TextField";

interface FilePathFieldProps extends Omit<TextFieldProps, "trailing"> {
  // A path chosen with Browse; typing goes through onValueChange.
  onPick: (path: string) => void;
}

// A path typed, or picked with the native open-file dialog (one file, no
// folders). A cancelled dialog changes nothing; a dialog that cannot open is
// logged and changes nothing either.
export function FilePathField({ onPick, disabled, ...field }: FilePathFieldProps) {
  const { t } = useTranslation();
  const browse = async () => {
    try {
      const path = await openFileDialog({ directory: false });
      if (typeof path === "string" && path !== "") onPick(path);
    } catch (error) {
      console.error("Failed to open the file dialog:", error);
    }
  };
  return (
    <TextField
      {...field}
      disabled={disabled}
      trailing={
        <Button disabled={disabled} onClick={() => void browse()}>
          {t("FilePathField.Browse")}
        </Button>
      }
    />
  );
}
