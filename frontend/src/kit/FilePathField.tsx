import { useState, type ComponentProps } from "react";
import { useTranslation } from "react-i18next";

import { openFileDialog } from "../backEndCommands";
import { Button } from "./Button";
import { TextField } from "./TextField";

interface FilePathFieldProps extends Omit<ComponentProps<typeof TextField>, "action"> {
  // A file chosen with Browse; cancelling the dialog calls nothing.
  onPick: (path: string) => void;
}

// A path field with a Browse button that opens the system's file dialog
// (one file, no folders); a disabled field cannot browse either. A path too
// long for the field shows its end, the file's name.
export function FilePathField({ onPick, ...field }: FilePathFieldProps) {
  const { t } = useTranslation();
  const [browsing, setBrowsing] = useState(false);
  const browse = async () => {
    setBrowsing(true);
    try {
      const path = await openFileDialog({ directory: false });
      if (typeof path === "string" && path !== "") onPick(path);
    } catch (error) {
      console.warn("Failed to open the file dialog:", error);
    } finally {
      setBrowsing(false);
    }
  };
  return (
    <TextField
      {...field}
      showEnd
      action={
        <Button busy={browsing} disabled={field.disabled} onClick={() => void browse()}>
          {t("FilePathField.Browse")}
        </Button>
      }
    />
  );
}
