{ A host in Free Pascal or Delphi: one declaration of SaveFile for Windows
  (stdcall, taskdrop.dll) and for Linux (cdecl, libtaskdrop.so), chosen by
  a conditional. Compiles in Free Pascal's fpc, objfpc and delphi modes.

    fpc -Fl/path/to/lib host.pas && ./host FOLDER   (the folder must exist) }
program host;

const
{$IFDEF MSWINDOWS}
  TaskDropLibrary = 'taskdrop.dll';
{$ELSE}
  TaskDropLibrary = 'taskdrop';
{$ENDIF}

{ LongInt is 32 bits in every mode and in Delphi (Integer is 16 bits in
  Free Pascal's default mode). }
function SaveFile(Field1: LongInt; Field2, Field3: PAnsiChar;
  Field4, Field5, Field6, Field7: Double; Field8: LongInt;
  Folder, Field9: PAnsiChar): LongInt;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TaskDropLibrary name 'SaveFile';

var
  Folder: AnsiString;
  Result: LongInt;
begin
  if ParamCount <> 1 then
  begin
    WriteLn('usage: host FOLDER');
    Halt(2);
  end;
  Folder := ParamStr(1);
  Result := SaveFile(42, 'alpha', 'beta', 1.5, -0.000001, 1.015625, 0.0625,
    -2147483647 - 1, PAnsiChar(Folder), 'note');
  WriteLn('SaveFile returned ', Result);
  if Result <> 0 then
    Halt(1);
end.
